// vemo_core.authentication.plugin.repository: a package that holds only its docstring; its
// modules are imported by their full names.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Plugin repository."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.plugin.repository", exec)
