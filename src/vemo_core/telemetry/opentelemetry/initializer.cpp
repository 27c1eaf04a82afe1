// vemo_core.telemetry.opentelemetry.initializer: the process-wide tracer
// provider, its span processors and the instrumentation libraries.
//
// Every collaborator (exporters, processors, instrumentors, the trace API) is
// a module attribute read at call time, so hosts and tests can replace it.
// The one provider of the process lives in the class attribute
// OpenTelemetryConfig.provider; later set-ups only merge resource attributes
// into it and add span processors.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// FastAPIConfig.__init__(self, app)
nb::object fastapi_config_init(Args& a) {
    // The holder only keeps the app. _auto_initialize_services reads it back as fastapi_config.app
    // and hands it to _init_fastapi.
    a[0].attr(VEMO_ID("app")) = a[1];
    return nb::none();
}

// OpenTelemetryConfig.__init__(self, endpoint="", trace_sampler=None,
// headers=None, attributes=None, use_grpc=True, fastapi_config=None,
// use_langchain=False, use_httpx=True, use_requests=True,
// disable_sentry_distributed_tracing=False)
nb::object otel_config_init(Args& a) {
    nb::handle self = a[0];
    // The default endpoint is the empty string, which init_otel_with_external_exporter treats as
    // unset and rejects. init_otel_sentry never reads it.
    self.attr(VEMO_ID("endpoint")) = a[1];
    // The sampler only matters when this configuration creates the provider. Later set-ups keep
    // the provider's existing sampler and ignore this one.
    self.attr(VEMO_ID("trace_sampler")) = a[2];
    // headers is passed unchanged, None included, to the OTLP exporter as its headers keyword.
    self.attr(VEMO_ID("headers")) = a[3];
    // Each configuration without attributes gets its own dictionary.
    self.attr(VEMO_ID("attributes")) = a[4].is_none() ? nb::object(nb::dict()) : nb::borrow(a[4]);
    // init_otel_with_external_exporter tests the truthiness of use_grpc to choose between the gRPC
    // and HTTP exporter classes.
    self.attr(VEMO_ID("use_grpc")) = a[5];
    self.attr(VEMO_ID("fastapi_config")) = a[6];
    self.attr(VEMO_ID("use_langchain")) = a[7];
    // httpx and requests default to True and are instrumented unless switched off, while LangChain
    // defaults to False.
    self.attr(VEMO_ID("use_httpx")) = a[8];
    self.attr(VEMO_ID("use_requests")) = a[9];
    // Only init_otel_sentry reads this flag; the external-exporter path ignores it.
    self.attr(VEMO_ID("disable_sentry_distributed_tracing")) = a[10];
    return nb::none();
}

// _setup_tracer_provider(initializer); the function's data is the module.
nb::object setup_tracer_provider(Args& a) {
    // The function's data is the module, so Resource, TracerProvider and the configuration class
    // are all looked up at call time.
    nb::handle module = a.data();
    nb::handle initializer = a[0];
    nb::object config_class = module.attr(VEMO_ID("OpenTelemetryConfig"));
    // provider is read from the class, so every configuration instance shares it. It stays None
    // until the first set-up stores one.
    nb::object provider = config_class.attr(VEMO_ID("provider"));
    nb::object resource_class = module.attr(VEMO_ID("Resource"));
    // First set-up: a provider is built from this configuration's sampler and attributes, stored
    // on the class, and the function returns without reaching the merge below.
    if (!truthy(provider)) {
        // The constructor itself, not Resource.create: the resource carries
        // exactly the configured attributes and no defaults.
        nb::dict resource_kw;
        resource_kw[VEMO_ID("attributes")] = initializer.attr(VEMO_ID("attributes"));
        nb::object resource = resource_class(**resource_kw);
        nb::dict provider_kw;
        provider_kw[VEMO_ID("sampler")] = initializer.attr(VEMO_ID("trace_sampler"));
        provider_kw[VEMO_ID("resource")] = resource;
        // The provider is assigned on the class, not the instance, so later set-ups through any
        // configuration find it.
        config_class.attr(VEMO_ID("provider")) =
            module.attr(VEMO_ID("TracerProvider"))(**provider_kw);
        return nb::none();
    }
    // Later set-ups: the current resource attributes are copied with dict(current) into a new
    // dictionary, so the existing resource's mapping is never written to.
    nb::object current = provider.attr(VEMO_ID("resource")).attr(VEMO_ID("attributes"));
    nb::object merged = nb::steal(PyObject_CallOneArg((PyObject*)&PyDict_Type, current.ptr()));
    if (!merged) throw nb::python_error();
    // The merged copy is printed to stdout before this configuration's attributes are added to it,
    // so the output shows the attributes as they stood.
    nb::object shown = nb::steal(PyObject_Str(merged.ptr()));
    if (!shown) throw nb::python_error();
    import("builtins").attr(VEMO_ID("print"))(nb::str("Current resource attributes: ") +
                                               nb::str(shown));
    nb::object items = initializer.attr(VEMO_ID("attributes")).attr(VEMO_ID("items"))();
    // This configuration's keys overwrite existing ones. For example, current {"service.name":
    // "a", "env": "x"} and new {"env": "y"} give {"service.name": "a", "env": "y"}.
    for (nb::handle pair : items) {
        nb::object key = pair[0], value = pair[1];
        if (PyObject_SetItem(merged.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    }
    nb::dict resource_kw;
    resource_kw[VEMO_ID("attributes")] = merged;
    // The provider keeps its sampler and processors; only its resource changes.
    provider.attr(VEMO_ID("_resource")) = resource_class(**resource_kw);
    return nb::none();
}

// The provider the set-up has just made or updated, read through the
// configuration (which yields the class attribute).
nb::object configured_provider(nb::handle module, nb::handle initializer) {
    // The set-up runs through the module attribute, so a replaced _setup_tracer_provider is
    // honoured. __init__ sets no instance attribute named provider, so the read on the instance
    // falls through to the class attribute.
    module.attr(VEMO_ID("_setup_tracer_provider"))(initializer);
    return initializer.attr(VEMO_ID("provider"));
}

// init_otel_with_external_exporter(initializer)
nb::object init_otel_with_external_exporter(Args& a) {
    nb::handle module = a.data();
    nb::handle initializer = a[0];
    // The endpoint is checked before any provider work, so an empty endpoint raises and leaves the
    // shared provider and its resource unchanged.
    if (!truthy(initializer.attr(VEMO_ID("endpoint"))))
        raise(PyExc_ValueError, "Endpoint must be set before initializing OpenTelemetry.");
    nb::object provider = configured_provider(module, initializer);
    nb::dict exporter_kw;
    exporter_kw[VEMO_ID("endpoint")] = initializer.attr(VEMO_ID("endpoint"));
    exporter_kw[VEMO_ID("headers")] = initializer.attr(VEMO_ID("headers"));
    // Both exporter classes receive the same endpoint and headers keywords; only use_grpc decides
    // which one is built.
    nb::object exporter_class = truthy(initializer.attr(VEMO_ID("use_grpc")))
                                    ? module.attr(VEMO_ID("OTLPSpanExporter"))
                                    : module.attr(VEMO_ID("OTLPHTTPSpanExporter"));
    // Each call builds one new exporter and wraps it in its own BatchSpanProcessor.
    nb::object processor = module.attr(VEMO_ID("BatchSpanProcessor"))(exporter_class(**exporter_kw));
    // Processors accumulate on the shared provider: a second call adds a second exporter alongside
    // the first.
    provider.attr(VEMO_ID("add_span_processor"))(processor);
    // The global tracer provider is set before the instrumentations start, and they run next.
    module.attr(VEMO_ID("trace")).attr(VEMO_ID("set_tracer_provider"))(provider);
    module.attr(VEMO_ID("_auto_initialize_services"))(initializer);
    return nb::none();
}

// init_otel_sentry(initializer)
nb::object init_otel_sentry(Args& a) {
    nb::handle module = a.data();
    nb::handle initializer = a[0];
    nb::object provider = configured_provider(module, initializer);
    // Each call adds a new SentrySpanProcessor to the shared provider.
    provider.attr(VEMO_ID("add_span_processor"))(module.attr(VEMO_ID("SentrySpanProcessor"))());
    module.attr(VEMO_ID("trace")).attr(VEMO_ID("set_tracer_provider"))(provider);
    // Unless disabled, a new SentryPropagator becomes the global text-map propagator, which
    // injects and extracts trace context in propagated requests.
    if (!truthy(initializer.attr(VEMO_ID("disable_sentry_distributed_tracing"))))
        module.attr(VEMO_ID("set_global_textmap"))(module.attr(VEMO_ID("SentryPropagator"))());
    // The same instrumentation switches run here as on the external-exporter path.
    module.attr(VEMO_ID("_auto_initialize_services"))(initializer);
    return nb::none();
}

// _auto_initialize_services(initializer): four independent switches.
nb::object auto_initialize_services(Args& a) {
    nb::handle module = a.data();
    nb::handle initializer = a[0];
    nb::object fastapi_config = initializer.attr(VEMO_ID("fastapi_config"));
    // The four switches are checked independently, so any combination of them may be on. A falsy
    // fastapi_config skips FastAPI without reading .app.
    if (truthy(fastapi_config))
        module.attr(VEMO_ID("_init_fastapi"))(fastapi_config.attr(VEMO_ID("app")));
    // Each _init_* helper is looked up on the module at call time, so hosts and tests can replace
    // it.
    if (truthy(initializer.attr(VEMO_ID("use_langchain")))) module.attr(VEMO_ID("_init_langchain"))();
    if (truthy(initializer.attr(VEMO_ID("use_httpx")))) module.attr(VEMO_ID("_init_httpx"))();
    if (truthy(initializer.attr(VEMO_ID("use_requests")))) module.attr(VEMO_ID("_init_requests"))();
    return nb::none();
}

nb::object init_fastapi(Args& a) {
    // A new FastAPIInstrumentor is made for each call, and instrument_app acts only on the one app
    // it is given.
    a.data().attr(VEMO_ID("FastAPIInstrumentor"))().attr(VEMO_ID("instrument_app"))(a[0]);
    return nb::none();
}

// _init_langchain, _init_httpx, _init_requests: the function's data is the
// pair (module, name of the instrumentor class).
nb::object init_library(Args& a) {
    // The data is the (module, class name) tuple built in exec. Looking the class up by name on
    // each call honours any replacement assigned to that module attribute.
    nb::handle module = a.data()[0];
    nb::object name = a.data()[1];
    // instrument() is called on a fresh instrumentor instance, with no keyword arguments.
    module.attr(name)().attr(VEMO_ID("instrument"))();
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "OpenTelemetry initialisation.\n\n"
            "One tracer provider for the process (OpenTelemetryConfig.provider), fed to an\n"
            "OTLP exporter or to Sentry, set as the global tracer provider, and the\n"
            "FastAPI, LangChain, httpx and requests instrumentations.");
    // Every import in this block runs when the module loads, so all of these packages must be
    // installed for the import to succeed.
    nb::object fastapi = import_from("fastapi", "FastAPI");
    m.attr("FastAPI") = fastapi;
    m.attr("trace") = import_from("opentelemetry", "trace");
    m.attr("OTLPSpanExporter") =
        import_from("opentelemetry.exporter.otlp.proto.grpc.trace_exporter", "OTLPSpanExporter");
    // Both OTLP exporter classes share the name OTLPSpanExporter, so the HTTP one is stored under
    // its own attribute to keep them apart.
    m.attr("OTLPHTTPSpanExporter") =
        import_from("opentelemetry.exporter.otlp.proto.http.trace_exporter", "OTLPSpanExporter");
    m.attr("FastAPIInstrumentor") =
        import_from("opentelemetry.instrumentation.fastapi", "FastAPIInstrumentor");
    m.attr("HTTPXClientInstrumentor") =
        import_from("opentelemetry.instrumentation.httpx", "HTTPXClientInstrumentor");
    m.attr("LangchainInstrumentor") =
        import_from("opentelemetry.instrumentation.langchain", "LangchainInstrumentor");
    m.attr("RequestsInstrumentor") =
        import_from("opentelemetry.instrumentation.requests", "RequestsInstrumentor");
    m.attr("set_global_textmap") = import_from("opentelemetry.propagate", "set_global_textmap");
    m.attr("Resource") = import_from("opentelemetry.sdk.resources", "Resource");
    nb::object tracer_provider = import_from("opentelemetry.sdk.trace", "TracerProvider");
    m.attr("TracerProvider") = tracer_provider;
    m.attr("BatchSpanProcessor") =
        import_from("opentelemetry.sdk.trace.export", "BatchSpanProcessor");
    nb::object sampler = import_from("opentelemetry.sdk.trace.sampling", "Sampler");
    m.attr("Sampler") = sampler;
    m.attr("SentryPropagator") =
        import_from("sentry_sdk.integrations.opentelemetry", "SentryPropagator");
    m.attr("SentrySpanProcessor") =
        import_from("sentry_sdk.integrations.opentelemetry", "SentrySpanProcessor");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    // dict[str, str], made by subscripting the builtin dict type, is the annotation for headers
    // and attributes.
    nb::object str_dict = nb::borrow((PyObject*)&PyDict_Type)[nb::make_tuple(str_t, str_t)];

    nb::object fastapi_config =
        ClassBuilder("FastAPIConfig", m)
            .doc("Holder of the FastAPI application to instrument.")
            .method(FunctionBuilder("__init__", fastapi_config_init)
                        .param("self")
                        .param("app").ann(fastapi)
                        .returns(nb::none()))
            .build();
    m.attr("FastAPIConfig") = fastapi_config;

    // The provider class attribute starts as None, which _setup_tracer_provider tests for
    // truthiness to decide whether to create a provider or merge into the existing one.
    m.attr("OpenTelemetryConfig") =
        ClassBuilder("OpenTelemetryConfig", m)
            .doc("Configuration of the OpenTelemetry set-up.\n\n"
                 "The class attribute provider holds the process-wide tracer provider.")
            .annotation("provider", optional(tracer_provider))
            .attr("provider", nb::none())
            .method(FunctionBuilder("__init__", otel_config_init)
                        .param("self")
                        .param("endpoint").def(nb::str("")).ann(str_t)
                        .param("trace_sampler").def(nb::none()).ann(sampler)
                        .param("headers").def(nb::none()).ann(str_dict)
                        .param("attributes").def(nb::none()).ann(str_dict)
                        .param("use_grpc").def(nb::bool_(true)).ann(bool_t)
                        .param("fastapi_config").def(nb::none()).ann(optional(fastapi_config))
                        .param("use_langchain").def(nb::bool_(false)).ann(bool_t)
                        .param("use_httpx").def(nb::bool_(true)).ann(bool_t)
                        .param("use_requests").def(nb::bool_(true)).ann(bool_t)
                        .param("disable_sentry_distributed_tracing").def(nb::bool_(false))
                        .ann(bool_t)
                        .returns(nb::none()))
            .build();
    // The built class is read back from the module so the entry functions below annotate their
    // parameter with that exact class.
    nb::object config_t = m.attr("OpenTelemetryConfig");

    nb::handle name = m.attr("__name__");
    // The lambda captures m and name by reference and is only called within exec, while both are
    // alive.
    auto entry = [&](const char* fn_name, Impl impl, const char* doc) {
        m.attr(fn_name) = FunctionBuilder(fn_name, impl)
                              .doc(doc)
                              .module(name)
                              .data(m)
                              .param("initializer").ann(config_t)
                              .returns(nb::none())
                              .build();
    };
    entry("init_otel_with_external_exporter", init_otel_with_external_exporter,
          "Trace to an OTLP collector (gRPC or HTTP).\n\n"
          "Raises:\n"
          "    ValueError: When the configuration has no endpoint.");
    // Unlike the external-exporter path, the Sentry entry has no endpoint check.
    entry("init_otel_sentry", init_otel_sentry, "Trace into Sentry's span processor.");
    entry("_setup_tracer_provider", setup_tracer_provider,
          "Create the process-wide tracer provider, or merge resource attributes into it.");
    entry("_auto_initialize_services", auto_initialize_services,
          "Start the instrumentations the configuration enables.");
    m.attr("_init_fastapi") = FunctionBuilder("_init_fastapi", init_fastapi)
                                  .doc("Instrument one FastAPI application.")
                                  .module(name)
                                  .data(m)
                                  .param("app").ann(fastapi)
                                  .returns(nb::none())
                                  .build();
    // The three helpers share init_library and differ only in the class name stored in their data
    // tuple.
    for (auto [fn_name, cls] : {std::pair{"_init_langchain", "LangchainInstrumentor"},
                                std::pair{"_init_httpx", "HTTPXClientInstrumentor"},
                                std::pair{"_init_requests", "RequestsInstrumentor"}}) {
        m.attr(fn_name) = FunctionBuilder(fn_name, init_library)
                              .doc("Start one instrumentation library.")
                              .module(name)
                              .data(nb::make_tuple(m, nb::str(cls)))
                              .returns(nb::none())
                              .build();
    }
}

}  // namespace

VEMO_MODULE("vemo_core.telemetry.opentelemetry.initializer", exec)
