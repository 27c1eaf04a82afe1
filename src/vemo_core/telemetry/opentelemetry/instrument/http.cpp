// vemo_core.telemetry.opentelemetry.instrument.http: traces the interpreter's
// http.client connections with OpenTelemetry.
//
// This file holds the records the hooks receive and the instrumentor that
// installs the wrappers; http_spans.cpp holds the wrappers themselves.
// HTTPSConnection inherits request and getresponse from HTTPConnection, so
// it is given its own attributes holding the original functions before
// anything is wrapped: each class then wraps the originals once, and an HTTPS
// exchange passes each wrapper once.
#include "runtime/runtime.h"
#include "vemo_core/telemetry/opentelemetry/instrument/http_spans.h"

namespace {

using namespace vemo::rt;

// Passed to get_tracer in _instrument as the instrumenting library's name, so every span made by
// these wrappers carries it as its instrumentation scope.
constexpr const char* kModuleName = "vemo_core.telemetry.opentelemetry.instrument.http";

// A dataclass from a built class: the standard decorator, no options.
nb::object dataclass_of(nb::handle m, ClassBuilder builder) {
    // Looks up the decorator on the module at call time, so it only works once exec has stored
    // `dataclass` there; each built class is turned into a dataclass with default options
    // (generated __init__, __repr__, __eq__).
    return m.attr("dataclass")(builder.build());
}

// http.client ships with the interpreter, so there is no package requirement to declare.
nb::object instrumentation_dependencies(Args&) { return nb::list(); }

// instrument(self, *, tracer_provider=None, request_hook=None,
// response_hook=None, **kwargs): the base class's instrument does the rest.
nb::object instrument(Args& a) {
    // a[1] to a[3] are the three keyword-only parameters, already None when the caller leaves them
    // out; a[4] is the dict of any other keywords.
    nb::handle self = a[0];
    nb::dict kw;
    kw[VEMO_ID("tracer_provider")] = a[1];
    kw[VEMO_ID("request_hook")] = a[2];
    kw[VEMO_ID("response_hook")] = a[3];
    // The extra keywords cannot collide with the three names above, because Python binds those
    // names to their own parameters. Updating therefore only adds keys to what the base class
    // receives.
    if (PyDict_Update(kw.ptr(), a[4].ptr()) < 0) throw nb::python_error();
    nb::object base_instrument = a.super_attr(self, VEMO_ID("instrument"));
    // Calls the base class's instrument with keywords only, as `super().instrument(**kw)`. The
    // base class's return value is dropped and None is returned, matching the declared return
    // type.
    PyObject* out = PyObject_Call(base_instrument.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!out) throw nb::python_error();
    Py_DECREF(out);
    return nb::none();
}

nb::object kw_get(nb::handle kwargs, const char* key) {
    // dict.get, so a hook or provider the caller never passed arrives as None rather than raising
    // KeyError.
    return nb::borrow(kwargs).attr(VEMO_ID("get"))(nb::str(key));
}

// The attribute that `cls.name` resolves to, as it stands in the namespace
// of the class along the MRO that defines it (no binding).
nb::object defined_attribute(nb::handle cls, nb::handle name) {
    // Reads each class's namespace directly instead of using getattr, so a function comes back
    // unbound and a descriptor is not triggered. For example, HTTPSConnection.request returns the
    // plain function from HTTPConnection's dictionary.
    nb::object mro = cls.attr(VEMO_ID("__mro__"));
    for (nb::handle klass : mro) {
        PyObject* ns = ((PyTypeObject*)klass.ptr())->tp_dict;
        PyObject* found = ns ? PyDict_GetItemWithError(ns, name.ptr()) : nullptr;
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    // Reached only when no class along the MRO holds the name in its own dictionary. Ordinary
    // lookup then decides, which also covers a name the metaclass provides.
    return nb::getattr(cls, name);
}

// _instrument(self, **kwargs); data: the module.
nb::object instrument_impl(Args& a) {
    nb::handle m = a.data();
    nb::handle kwargs = a[1];
    nb::dict tracer_kw;
    // A None provider makes get_tracer fall back to the global tracer provider.
    tracer_kw[VEMO_ID("tracer_provider")] = kw_get(kwargs, "tracer_provider");
    nb::object tracer =
        m.attr(VEMO_ID("trace")).attr(VEMO_ID("get_tracer"))(VEMO_ID(kModuleName), **tracer_kw);
    nb::dict ctx_kw;
    ctx_kw[VEMO_ID("tracer")] = tracer;
    ctx_kw[VEMO_ID("request_hook")] = kw_get(kwargs, "request_hook");
    ctx_kw[VEMO_ID("response_hook")] = kw_get(kwargs, "response_hook");
    nb::object ctx = m.attr(VEMO_ID("InstrumentationContext"))(**ctx_kw);
    // Both wrappers share one context object, so the request wrapper and the getresponse wrapper
    // see the same tracer and hooks.
    nb::object traced_request = m.attr(VEMO_ID("_create_request_wrapper"))(ctx);
    nb::object traced_getresponse = m.attr(VEMO_ID("_create_getresponse_wrapper"))(ctx);

    nb::object client = m.attr(VEMO_ID("http")).attr(VEMO_ID("client"));
    nb::object https = client.attr(VEMO_ID("HTTPSConnection"));
    // This has to run before the wrapping loop below. Otherwise, once HTTPConnection.request is
    // wrapped, wrapping "HTTPSConnection.request" would find the inherited wrapper and wrap it a
    // second time, and one HTTPS call would open two spans.
    for (const char* method : {"request", "getresponse"}) {
        nb::str name(method);
        PyObject* own = PyDict_GetItemWithError(((PyTypeObject*)https.ptr())->tp_dict, name.ptr());
        if (!own && PyErr_Occurred()) throw nb::python_error();
        // Only fills in a method that HTTPSConnection does not define itself; a method it already
        // defines is left as it is.
        if (!own) nb::setattr(https, name, defined_attribute(https, name));
    }
    nb::object wrap = m.attr(VEMO_ID("wrapt")).attr(VEMO_ID("wrap_function_wrapper"));
    for (const char* cls : {"HTTPConnection", "HTTPSConnection"}) {
        // wrapt replaces the class attribute with a FunctionWrapper around whatever the attribute
        // currently holds. The HTTPSConnection attributes therefore wrap the originals that were
        // copied onto that class just before.
        wrap(nb::str("http.client"), nb::str(cls) + nb::str(".request"), traced_request);
        wrap(nb::str("http.client"), nb::str(cls) + nb::str(".getresponse"), traced_getresponse);
    }
    return nb::none();
}

// _uninstrument(self, **kwargs): each attribute back to its innermost function.
nb::object uninstrument_impl(Args& a) {
    nb::handle m = a.data();
    nb::object client = m.attr(VEMO_ID("http")).attr(VEMO_ID("client"));
    // inspect.unwrap follows the `__wrapped__` chain to its end. It restores the innermost
    // function even when several wrappers are stacked on the attribute.
    nb::object unwrap = m.attr(VEMO_ID("inspect")).attr(VEMO_ID("unwrap"));
    for (const char* cls_name : {"HTTPConnection", "HTTPSConnection"}) {
        nb::object cls = client.attr(cls_name);
        for (const char* method : {"request", "getresponse"}) {
            nb::object current = cls.attr(method);
            // Attributes without `__wrapped__` are left untouched, so calling uninstrument when
            // nothing is wrapped changes nothing. The originals copied onto HTTPSConnection stay
            // as its own attributes, holding the unwrapped functions.
            if (nb::hasattr(current, VEMO_ID("__wrapped__")))
                nb::setattr(cls, method, unwrap(current));
        }
    }
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "OpenTelemetry instrumentation of the interpreter's http.client.\n\n"
            "HTTPClientInstrumentor().instrument(request_hook=..., response_hook=...) makes\n"
            "every request() on an HTTPConnection or HTTPSConnection open a CLIENT span and\n"
            "inject the trace context into its headers; the following getresponse() ends it.");
    // Every name the classes and wrapper factories use is stored on the module first, because the
    // builders below and _instrument look these up through the module.
    nb::object typing = import("typing");
    import("http.client");
    m.attr("http") = import("http");
    m.attr("inspect") = import("inspect");
    m.attr("wrapt") = import("wrapt");
    m.attr("dataclass") = import_from("dataclasses", "dataclass");
    m.attr("HTTPStatus") = import_from("http", "HTTPStatus");
    m.attr("urlparse") = import_from("urllib.parse", "urlparse");
    for (const char* name : {"Any", "Callable", "Collection", "Dict", "Optional"})
        m.attr(name) = typing.attr(name);
    m.attr("trace") = import_from("opentelemetry", "trace");
    for (const char* name : {"Span", "SpanKind", "Status", "StatusCode", "Tracer", "TracerProvider"})
        m.attr(name) = import_from("opentelemetry.trace", name);
    m.attr("inject") = import_from("opentelemetry.propagate", "inject");
    m.attr("BaseInstrumentor") =
        import_from("opentelemetry.instrumentation.instrumentor", "BaseInstrumentor");
    for (const char* name : {"HTTP_REQUEST_METHOD", "HTTP_RESPONSE_STATUS_CODE"})
        m.attr(name) = import_from("opentelemetry.semconv.attributes.http_attributes", name);
    for (const char* name : {"SERVER_ADDRESS", "SERVER_PORT"})
        m.attr(name) = import_from("opentelemetry.semconv.attributes.server_attributes", name);
    for (const char* name : {"URL_FRAGMENT", "URL_FULL", "URL_PATH", "URL_QUERY", "URL_SCHEME"})
        m.attr(name) = import_from("opentelemetry.semconv.attributes.url_attributes", name);

    // These are the positions of method, url, body and headers in http.client's
    // HTTPConnection.request(method, url, body, headers), for reading the wrapped call's
    // positional arguments.
    m.attr("METHOD_INDEX") = nb::int_(0);
    m.attr("URL_INDEX") = nb::int_(1);
    m.attr("BODY_INDEX") = nb::int_(2);
    m.attr("HEADERS_INDEX") = nb::int_(3);

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::object any = m.attr("Any");
    // `Dict[str, str]`, the annotation shared by the headers field of both records.
    nb::object str_dict = m.attr("Dict")[nb::make_tuple(str_t, str_t)];
    nb::object client = m.attr("http").attr("client");
    nb::object connection = client.attr("HTTPConnection");

    nb::object request_info = dataclass_of(
        m, ClassBuilder("RequestInfo", m)
               .doc("Container for HTTP request information passed to request hooks.")
               .annotation("method", str_t)
               .annotation("url", str_t)
               .annotation("headers", str_dict)
               .annotation("body", any)
               .annotation("connection", connection));
    m.attr("RequestInfo") = request_info;
    nb::object response_info = dataclass_of(
        m, ClassBuilder("ResponseInfo", m)
               .doc("Container for HTTP response information passed to response hooks.")
               .annotation("status_code", int_t)
               .annotation("headers", str_dict)
               .annotation("response", client.attr("HTTPResponse"))
               .annotation("connection", connection));
    m.attr("ResponseInfo") = response_info;

    nb::object callable = m.attr("Callable");
    nb::object span = m.attr("Span");
    // Builds `Callable[[Span, info], None]`: a hook receives the span and the record and returns
    // nothing.
    auto hook_type = [&](nb::handle info) {
        nb::list params;
        params.append(span);
        params.append(info);
        return nb::object(callable[nb::make_tuple(params, nb::none())]);
    };
    nb::object request_hook_t = hook_type(request_info);
    nb::object response_hook_t = hook_type(response_info);
    m.attr("RequestHookT") = request_hook_t;
    m.attr("ResponseHookT") = response_hook_t;

    // Its fields match the keywords that _instrument passes when it builds the context, so
    // renaming one side breaks the other.
    m.attr("InstrumentationContext") = dataclass_of(
        m, ClassBuilder("InstrumentationContext", m)
               .doc("Context for instrumentation configuration.")
               .annotation("tracer", m.attr("Tracer"))
               .annotation("request_hook", optional(request_hook_t))
               .annotation("response_hook", optional(response_hook_t)));

    // Runs after the records, hook types and context exist on the module.
    vemo::telemetry::add_http_span_functions(m);

    // The public instrument overrides the base class's method only to give it a documented
    // keyword-only signature, then delegates to it. _instrument and _uninstrument receive the
    // module as their bound data.
    m.attr("HTTPClientInstrumentor") =
        ClassBuilder("HTTPClientInstrumentor", m)
            .base(m.attr("BaseInstrumentor"))
            .doc("An instrumentor for the http.client library.\n\n"
                 "Wraps the request() and getresponse() methods of HTTPConnection and\n"
                 "HTTPSConnection to create a CLIENT span for each HTTP request.")
            .method(FunctionBuilder("instrumentation_dependencies", instrumentation_dependencies)
                        .doc("No package requirement: http.client is part of the interpreter.")
                        .param("self")
                        .returns(nb::object(m.attr("Collection")[str_t])))
            .method(FunctionBuilder("instrument", instrument)
                        .doc("Instrument http.client.\n\n"
                             "Args:\n"
                             "    tracer_provider: The provider of the tracer; None uses the\n"
                             "        global one.\n"
                             "    request_hook: Called with the span and a RequestInfo before\n"
                             "        each request is sent.\n"
                             "    response_hook: Called with the span and a ResponseInfo when\n"
                             "        each response arrives.")
                        .param("self")
                        .kwonly("tracer_provider").def(nb::none())
                        .ann(optional(m.attr("TracerProvider")))
                        .kwonly("request_hook").def(nb::none()).ann(optional(request_hook_t))
                        .kwonly("response_hook").def(nb::none()).ann(optional(response_hook_t))
                        .varkw("kwargs").ann(any)
                        .returns(nb::none()))
            .method(FunctionBuilder("_instrument", instrument_impl)
                        .data(m)
                        .param("self")
                        .varkw("kwargs").ann(any)
                        .returns(nb::none()))
            .method(FunctionBuilder("_uninstrument", uninstrument_impl)
                        .data(m)
                        .param("self")
                        .varkw("kwargs").ann(any)
                        .returns(nb::none()))
            .build();
}

}  // namespace

// Registers exec as the initialiser of the module under its dotted name.
VEMO_MODULE("vemo_core.telemetry.opentelemetry.instrument.http", exec)
