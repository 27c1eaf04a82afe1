// vemo_core.telemetry.opentelemetry.instrument: the library's own instrumentors,
// imported from their modules.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "VEMO Custom OpenTelemetry Instrumentation."); }

}  // namespace

VEMO_PACKAGE("vemo_core.telemetry.opentelemetry.instrument", exec)
