// vemo_core.authentication.plugin: a package that holds only its docstring; its
// modules are imported by their full names.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Plugin Authentication Modules."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.plugin", exec)
