// vemo_core.authentication.user.helper: the package of the user key helper;
// callers import UserHelper from its own module.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "User-specific helpers."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.user.helper", exec)
