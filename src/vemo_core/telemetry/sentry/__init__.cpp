// vemo_core.telemetry.sentry: the Sentry set-up, imported from its module.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Sentry error tracking set-up."); }

}  // namespace

VEMO_PACKAGE("vemo_core.telemetry.sentry", exec)
