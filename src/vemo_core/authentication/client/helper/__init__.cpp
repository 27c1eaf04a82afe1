// vemo_core.authentication.client.helper: holds the client helper, which is
// imported from its module, vemo_core.authentication.client.helper.helper.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Client helpers."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.client.helper", exec)
