// vemo_core.telemetry: the host's entry to telemetry; re-exports only.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m,
            "Telemetry: Sentry error tracking and OpenTelemetry tracing.\n\n"
            "Build a TelemetryConfig and pass it to init_telemetry at start-up. The\n"
            "function and http.client instrumentors live in\n"
            "vemo_core.telemetry.opentelemetry.instrument.functions and .http.");
    // The initializer module is imported once and two names are taken from it; the three
    // configuration classes come from their own modules through import_from.
    nb::object initializer = import("vemo_core.telemetry.initializer");
    m.attr("TelemetryConfig") = initializer.attr("TelemetryConfig");
    m.attr("init_telemetry") = initializer.attr("init_telemetry");
    m.attr("FastAPIConfig") =
        import_from("vemo_core.telemetry.opentelemetry.initializer", "FastAPIConfig");
    m.attr("OpenTelemetryConfig") =
        import_from("vemo_core.telemetry.opentelemetry.initializer", "OpenTelemetryConfig");
    m.attr("SentryConfig") = import_from("vemo_core.telemetry.sentry.initializer", "SentryConfig");
    // __all__ names the five re-exported objects, so a star import of vemo_core.telemetry yields
    // exactly these.
    set_all(m, {"OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry",
                "FastAPIConfig"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.telemetry", exec)
