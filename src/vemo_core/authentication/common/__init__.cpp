// vemo_core.authentication.common: holds the key-segment helpers, which are
// imported by their module's full name.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Common Utilities."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.common", exec)
