// vemo_core.telemetry.sentry.initializer: Sentry error tracking, optionally
// with OpenTelemetry tracing that feeds Sentry.
//
// sentry_sdk and init_otel_sentry are module attributes read at call time, so
// hosts and tests can replace them.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// SentryConfig.__init__(self, dsn=None, environment=None, release=None,
// profiles_sample_rate=None, send_default_pii=None, traces_sampler=None,
// open_telemetry_config=None, **kwargs)
nb::object sentry_config_init(Args& a) {
    // Positional slots 1 to 7 map to `names` in order, so this list must match the parameter order
    // declared in exec. Slot 8 is the **kwargs dict.
    nb::handle self = a[0];
    static const char* const names[] = {"dsn", "environment", "release", "profiles_sample_rate",
                                        "send_default_pii", "traces_sampler",
                                        "open_telemetry_config"};
    for (size_t i = 0; i < 7; ++i) self.attr(names[i]) = a[i + 1];
    self.attr(VEMO_ID("additional_options")) = a[8];
    return nb::none();
}

// init_sentry(config=None); the function's data is the module.
nb::object init_sentry(Args& a) {
    nb::handle module = a.data();
    nb::object config = nb::borrow(a[0]);
    // Any falsy config, not only None, is replaced by a SentryConfig built with no arguments,
    // looked up on the module at call time.
    if (!truthy(config)) config = module.attr(VEMO_ID("SentryConfig"))();

    nb::dict options;
    // All six options are copied even when they are None, so sentry_sdk.init receives explicit
    // None keywords for unset values.
    for (const char* key : {"dsn", "environment", "release", "traces_sampler", "send_default_pii",
                            "profiles_sample_rate"})
        options[key] = config.attr(key);
    nb::object otel_config = config.attr(VEMO_ID("open_telemetry_config"));
    // init_otel_sentry runs before sentry_sdk.init. If it raises, Sentry is not initialised.
    if (truthy(otel_config)) {
        options["instrumenter"] = nb::str("otel");
        module.attr(VEMO_ID("init_otel_sentry"))(otel_config);
    }
    // The extras always win, "instrumenter" included.
    options.attr(VEMO_ID("update"))(config.attr(VEMO_ID("additional_options")));
    module.attr(VEMO_ID("sentry_sdk")).attr(VEMO_ID("init"))(**options);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Sentry initialisation.");
    // sentry_sdk and the OpenTelemetry initializer are imported when the module executes, so an
    // import failure fails this module's import.
    m.attr("sentry_sdk") = import("sentry_sdk");
    nb::object otel = import("vemo_core.telemetry.opentelemetry.initializer");
    nb::object otel_config = otel.attr("OpenTelemetryConfig");
    m.attr("OpenTelemetryConfig") = otel_config;
    m.attr("init_otel_sentry") = otel.attr("init_otel_sentry");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle float_t = (PyObject*)&PyFloat_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    // The open_telemetry_config annotation uses the OpenTelemetryConfig class taken from the
    // imported initializer module.
    nb::object sentry_config =
        ClassBuilder("SentryConfig", m)
            .doc("Configuration object for Sentry initialization.")
            .method(FunctionBuilder("__init__", sentry_config_init)
                        .doc("Store the Sentry options.\n\n"
                             "Further keyword arguments are kept in additional_options and\n"
                             "passed to sentry_sdk.init last, over the named options.")
                        .param("self")
                        .param("dsn").def(nb::none()).ann(optional(str_t))
                        .param("environment").def(nb::none()).ann(optional(str_t))
                        .param("release").def(nb::none()).ann(optional(str_t))
                        .param("profiles_sample_rate").def(nb::none()).ann(optional(float_t))
                        .param("send_default_pii").def(nb::none()).ann(optional(bool_t))
                        .param("traces_sampler").def(nb::none())
                        .param("open_telemetry_config").def(nb::none()).ann(optional(otel_config))
                        .varkw("kwargs")
                        .returns(nb::none()))
            .build();
    m.attr("SentryConfig") = sentry_config;
    m.attr("init_sentry") =
        FunctionBuilder("init_sentry", init_sentry)
            .doc("Initialise Sentry (and OpenTelemetry for Sentry when configured).\n\n"
                 "Args:\n"
                 "    config: The Sentry configuration; None uses one built without\n"
                 "        arguments.")
            .module(m.attr("__name__"))
            .data(m)
            .param("config").def(nb::none()).ann(optional(sentry_config))
            .returns(nb::none())
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.telemetry.sentry.initializer", exec)
