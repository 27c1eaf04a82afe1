// vemo_core.telemetry.opentelemetry: the OpenTelemetry set-up and instrumentors.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Open Telemetry modules."); }

}  // namespace

VEMO_PACKAGE("vemo_core.telemetry.opentelemetry", exec)
