// vemo_core.telemetry.initializer: the host's one call to start telemetry.
//
// init_sentry and init_otel_with_external_exporter are module attributes read
// at call time, so hosts and tests can replace them.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// TelemetryConfig.__init__(self, sentry_config=None, otel_config=None)
nb::object telemetry_config_init(Args& a) {
    // Both values are stored as given, None included. init_telemetry later reads them back by
    // these exact attribute names.
    a[0].attr(VEMO_ID("sentry_config")) = a[1];
    a[0].attr(VEMO_ID("otel_config")) = a[2];
    return nb::none();
}

// init_telemetry(config): Sentry first; the OTLP set-up only without Sentry.
nb::object init_telemetry(Args& a) {
    // The function's data is the module object, set through .data(m) in exec. Looking init_sentry
    // and init_otel_with_external_exporter up on it at each call picks up any replacement assigned
    // after import.
    nb::handle module = a.data();
    nb::object sentry_config = a[0].attr(VEMO_ID("sentry_config"));
    // Sentry wins outright: with a truthy sentry_config the OpenTelemetry configuration is never
    // read. For example, TelemetryConfig(sentry_config=s, otel_config=o) leads only to
    // init_sentry(s).
    if (truthy(sentry_config)) {
        module.attr(VEMO_ID("init_sentry"))(sentry_config);
        return nb::none();
    }
    nb::object otel_config = a[0].attr(VEMO_ID("otel_config"));
    // When neither configuration is set, nothing starts and no error is raised. The documented
    // ValueError can only come from init_otel_with_external_exporter, when the configuration it
    // receives has an empty endpoint.
    if (truthy(otel_config))
        module.attr(VEMO_ID("init_otel_with_external_exporter"))(otel_config);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Telemetry entry: TelemetryConfig and init_telemetry.");
    // Both sub-initializers are imported when this module loads, so importing it also loads
    // everything they import.
    nb::object otel = import("vemo_core.telemetry.opentelemetry.initializer");
    nb::object sentry = import("vemo_core.telemetry.sentry.initializer");
    nb::object otel_config = otel.attr("OpenTelemetryConfig");
    nb::object sentry_config = sentry.attr("SentryConfig");
    m.attr("OpenTelemetryConfig") = otel_config;
    // These are re-exported as module attributes because init_telemetry reaches them through the
    // module rather than directly.
    m.attr("init_otel_with_external_exporter") = otel.attr("init_otel_with_external_exporter");
    m.attr("SentryConfig") = sentry_config;
    m.attr("init_sentry") = sentry.attr("init_sentry");

    // Both parameters default to None, so their annotations wrap the imported configuration
    // classes in optional.
    nb::object telemetry_config =
        ClassBuilder("TelemetryConfig", m)
            .doc("Configuration class for telemetry config.")
            .method(FunctionBuilder("__init__", telemetry_config_init)
                        .param("self")
                        .param("sentry_config").def(nb::none()).ann(optional(sentry_config))
                        .param("otel_config").def(nb::none()).ann(optional(otel_config))
                        .returns(nb::none()))
            .build();
    m.attr("TelemetryConfig") = telemetry_config;
    m.attr("init_telemetry") =
        FunctionBuilder("init_telemetry", init_telemetry)
            .doc("Start telemetry: Sentry when configured, else OpenTelemetry with an\n"
                 "external exporter when configured, else nothing.\n\n"
                 "Raises:\n"
                 "    ValueError: When the OpenTelemetry configuration has no endpoint.")
            .module(m.attr("__name__"))
            .data(m)
            .param("config").ann(telemetry_config)
            .returns(nb::none())
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.telemetry.initializer", exec)
