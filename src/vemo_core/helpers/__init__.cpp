// vemo_core.helpers: a namespace for helper modules; hosts import the
// modules in it (vemo_core.helpers.json) directly.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Module for helpers classes and functions."); }

}  // namespace

VEMO_PACKAGE("vemo_core.helpers", exec)
