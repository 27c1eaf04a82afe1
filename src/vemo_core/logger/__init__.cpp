// vemo_core.logger: holds the two masking handlers, each imported by its
// module's full name; importing the package loads neither.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Logger Modules."); }

}  // namespace

VEMO_PACKAGE("vemo_core.logger", exec)
