// The wrappers of http.client's request and getresponse: one CLIENT span per
// exchange, carried on the connection as `_otel_span` from request to
// getresponse.
//
// The span is never made current, but the trace context injected into the
// outgoing headers is the span's own, so the server's span is its child.
// Every span that is started is ended: by getresponse, by a failed request,
// or by the next request on the same connection. Collaborators (the helper
// functions, inject, the semantic-convention keys, the records) are module
// attributes read at call time.
#include "vemo_core/telemetry/opentelemetry/instrument/http_spans.h"

#include "vemo_core/telemetry/opentelemetry/instrument/calls.h"

namespace vemo::telemetry {

namespace {

using namespace vemo::rt;


// _normalize_headers(headers)
nb::object normalize_headers(Args& a) {
    // None gives a fresh empty dict and so does any value without __iter__. A dict comes back as
    // the same object, not a copy, so a caller that adds headers must copy it first;
    // traced_request does this by building `updated`.
    nb::handle headers = a[0];
    if (headers.is_none()) return nb::dict();
    if (PyDict_Check(headers.ptr())) return nb::borrow(headers);
    // Anything iterable is handed to dict(), which takes a mapping or an iterable of key/value
    // pairs. If dict() raises, for example on items that are not pairs, the error propagates to
    // the caller.
    if (nb::hasattr(headers, VEMO_ID("__iter__"))) {
        PyObject* out = PyObject_CallOneArg((PyObject*)&PyDict_Type, headers.ptr());
        if (!out) throw nb::python_error();
        return nb::steal(out);
    }
    return nb::dict();
}

nb::object text(nb::handle value) {
    PyObject* out = PyObject_Str(value.ptr());
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// The text form of a value, as an f-string shows it.
nb::object text_form(nb::handle value) {
    // An exact str is returned unchanged; every other value, str subclasses included, goes through
    // str().
    if (PyUnicode_CheckExact(value.ptr())) return nb::borrow(value);
    return text(value);
}

// Direction -1 makes PyUnicode_Tailmatch test the start of `url`. It returns 1 on a match, 0 on
// none and -1 on error, and both arguments must be str, which is why build_full_url only calls it
// for str URLs.
bool starts_with(nb::handle url, nb::handle prefix) {
    Py_ssize_t found = PyUnicode_Tailmatch(url.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// _build_full_url(instance, url) -> (scheme, full URL); data: the module.
nb::object build_full_url(Args& a) {
    nb::handle instance = a[0], url = a[1];
    // HTTPSConnection is looked up through the module's `http` attribute on each call, and
    // subclasses count as HTTPS because the check is isinstance.
    nb::object https_class =
        a.data().attr(VEMO_ID("http")).attr(VEMO_ID("client")).attr(VEMO_ID("HTTPSConnection"));
    int is_https = PyObject_IsInstance(instance.ptr(), https_class.ptr());
    if (is_https < 0) throw nb::python_error();
    nb::handle scheme = is_https ? VEMO_ID("https") : VEMO_ID("http");
    bool absolute;
    // A str URL uses the C prefix test. Any other type falls back to its own startswith with a
    // tuple of str prefixes, so a type whose startswith rejects str arguments raises here.
    if (PyUnicode_Check(url.ptr())) {
        absolute = starts_with(url, VEMO_ID("http://")) || starts_with(url, VEMO_ID("https://"));
    } else {
        absolute = truthy(call(url, VEMO_ID("startswith"),
                               nb::make_tuple(VEMO_ID("http://"), VEMO_ID("https://"))));
    }
    // An absolute URL is returned as given, and the connection's host and port are not consulted.
    if (absolute) return nb::make_tuple(scheme, url);
    nb::object host = instance.attr(VEMO_ID("host"));
    nb::object port = instance.attr(VEMO_ID("port"));
    nb::object default_port = instance.attr(VEMO_ID("default_port"));
    nb::object parts[5] = {nb::borrow(scheme), nb::borrow(VEMO_ID("://")), text_form(host),
                           nb::str(""), text_form(url)};
    int same = PyObject_RichCompareBool(port.ptr(), default_port.ptr(), Py_EQ);
    if (same < 0) throw nb::python_error();
    if (!same) parts[3] = nb::borrow(VEMO_ID(":")) + text_form(port);
    // PyTuple_SET_ITEM steals a reference, so each part is released into the tuple. After the loop
    // the `parts` array holds no references.
    nb::object joined = nb::steal(PyTuple_New(5));
    if (!joined) throw nb::python_error();
    for (Py_ssize_t i = 0; i < 5; ++i) PyTuple_SET_ITEM(joined.ptr(), i, parts[i].release().ptr());
    PyObject* full = PyUnicode_Join(VEMO_ID("").ptr(), joined.ptr());
    if (!full) throw nb::python_error();
    return nb::make_tuple(scheme, nb::steal(full));
}

void set_attribute(nb::handle span, nb::handle key, nb::handle value) {
    call(span, VEMO_ID("set_attribute"), key, value);
}

// _set_request_span_attributes(span, method, url, scheme, instance); data: the module.
nb::object set_request_span_attributes(Args& a) {
    nb::handle m = a.data();
    nb::handle span = a[0], method = a[1], url = a[2], scheme = a[3], instance = a[4];
    // Attribute keys are read from the module on every call. SERVER_ADDRESS and SERVER_PORT come
    // from the connection, not from the URL, so an absolute URL naming another host still records
    // the connection's host.
    set_attribute(span, m.attr(VEMO_ID("HTTP_REQUEST_METHOD")), method);
    set_attribute(span, m.attr(VEMO_ID("URL_FULL")), url);
    set_attribute(span, m.attr(VEMO_ID("URL_SCHEME")), scheme);
    set_attribute(span, m.attr(VEMO_ID("SERVER_ADDRESS")), instance.attr(VEMO_ID("host")));
    set_attribute(span, m.attr(VEMO_ID("SERVER_PORT")), instance.attr(VEMO_ID("port")));
    // urlparse runs on the full URL. An empty path is recorded as "/", while query and fragment
    // are set only when they are non-empty.
    nb::object parsed = call_fn_kw(m.attr(VEMO_ID("urlparse")), {url}, {}, nb::handle());
    nb::object path = parsed.attr(VEMO_ID("path"));
    set_attribute(span, m.attr(VEMO_ID("URL_PATH")), truthy(path) ? path : nb::borrow(VEMO_ID("/")));
    nb::object query = parsed.attr(VEMO_ID("query"));
    if (truthy(query)) set_attribute(span, m.attr(VEMO_ID("URL_QUERY")), query);
    nb::object fragment = parsed.attr(VEMO_ID("fragment"));
    if (truthy(fragment)) set_attribute(span, m.attr(VEMO_ID("URL_FRAGMENT")), fragment);
    return nb::none();
}

// `code` names a StatusCode member such as "ERROR" or "OK". An invalid (default) `description`
// handle means Status is built from the code alone.
nb::object status_of(nb::handle m, nb::handle code, nb::handle description) {
    nb::object status_code = m.attr(VEMO_ID("StatusCode")).attr(code);
    nb::object status_class = m.attr(VEMO_ID("Status"));
    if (!description.is_valid()) return call_fn_kw(status_class, {status_code}, {}, nb::handle());
    return call_fn_kw(status_class, {status_code, description}, {}, nb::handle());
}

// _set_response_span_attributes(span, response); data: the module.
nb::object set_response_span_attributes(Args& a) {
    nb::handle m = a.data();
    nb::handle span = a[0], response = a[1];
    set_attribute(span, m.attr(VEMO_ID("HTTP_RESPONSE_STATUS_CODE")),
                  response.attr(VEMO_ID("status")));
    // getheader yields None when the header is missing, and None or an empty value skips the size.
    // int() then parses the value: "1024" records 1024, while "abc" raises ValueError, which is
    // cleared so the attribute is left out. Any other error propagates.
    nb::object length = call(response, VEMO_ID("getheader"), VEMO_ID("Content-Length"));
    if (truthy(length)) {
        PyObject* size = PyObject_CallOneArg((PyObject*)&PyLong_Type, length.ptr());
        if (size) {
            set_attribute(span, VEMO_ID("http.response.body.size"), nb::steal(size));
        } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();  // not a number: the size is left out
        } else {
            throw nb::python_error();
        }
    }
    nb::object status = response.attr(VEMO_ID("status"));
    nb::object limit =
        m.attr(VEMO_ID("HTTPStatus")).attr(VEMO_ID("INTERNAL_SERVER_ERROR")).attr(VEMO_ID("value"));
    // The cut is at 500, the value of INTERNAL_SERVER_ERROR. A 503 sets ERROR with the description
    // "HTTP 503", while a 404 or a 200 sets OK with no description.
    int failed = PyObject_RichCompareBool(status.ptr(), limit.ptr(), Py_GE);
    if (failed < 0) throw nb::python_error();
    if (failed) {
        call(span, VEMO_ID("set_status"),
             status_of(m, VEMO_ID("ERROR"), nb::borrow(VEMO_ID("HTTP ")) + text(status)));
    } else {
        call(span, VEMO_ID("set_status"), status_of(m, VEMO_ID("OK"), nb::handle()));
    }
    return nb::none();
}

// Records `exc` on the span as a failure. Whatever goes wrong while recording
// is dropped: the caller must see the exchange's own exception.
void record_failure(nb::handle m, nb::handle span, nb::handle exc) {
    // If record_exception raises, set_status is skipped. Only Exception subclasses are swallowed;
    // KeyboardInterrupt and other BaseExceptions from the span still propagate.
    try {
        call(span, VEMO_ID("record_exception"), exc);
        call(span, VEMO_ID("set_status"), status_of(m, VEMO_ID("ERROR"), text(exc)));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void end_span(nb::handle span) { call(span, VEMO_ID("end")); }

// Removes `_otel_span` from the connection when it is there.
void forget_span(nb::handle instance) {
    // PyObject_HasAttrWithError returns -1 with an error set when the attribute lookup fails. That
    // case is not deleted here and is raised by the PyErr_Occurred check below.
    if (PyObject_HasAttrWithError(instance.ptr(), VEMO_ID("_otel_span").ptr()) == 1) {
        if (PyObject_DelAttr(instance.ptr(), VEMO_ID("_otel_span").ptr()) < 0)
            throw nb::python_error();
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

// The request argument at `index`, else the keyword, else `fallback`.
nb::object request_value(nb::handle args, nb::handle kwargs, Py_ssize_t index, nb::handle keyword,
                         nb::handle fallback) {
    // A positional argument wins over the keyword. Tuples are read directly, and other sequences
    // go through len and indexing. The keyword lookup uses the mapping protocol, and a missing key
    // yields `fallback`.
    if (PyTuple_Check(args.ptr())) {
        if (PyTuple_GET_SIZE(args.ptr()) > index) return nb::borrow(PyTuple_GET_ITEM(args.ptr(), index));
    } else if (nb::len(args) > (size_t)index) {
        return args[index];
    }
    PyObject* found = nullptr;
    if (PyMapping_GetOptionalItem(kwargs.ptr(), keyword.ptr(), &found) < 0)
        throw nb::python_error();
    return found ? nb::steal(found) : nb::borrow(fallback);
}

// traced_request(wrapped, instance, args, kwargs); data: (module, ctx).
nb::object traced_request(Args& a) {
    // The data tuple is (module, ctx), as packed by make_wrapper for this instrumentation.
    nb::handle m = a.data()[0];
    nb::object ctx = a.data()[1];
    nb::handle wrapped = a[0], instance = a[1];
    // These are held as objects because `args` may be swapped for a rebuilt tuple. `kwargs` may be
    // written to, and that changes the dict the wrapper was called with.
    nb::object args = nb::borrow(a[2]), kwargs = nb::borrow(a[3]);

    nb::object method = request_value(args, kwargs, 0, VEMO_ID("method"), VEMO_ID("GET"));
    nb::object url = request_value(args, kwargs, 1, VEMO_ID("url"), VEMO_ID("/"));
    nb::object body = request_value(args, kwargs, 2, VEMO_ID("body"), nb::none());
    nb::object headers = request_value(args, kwargs, 3, VEMO_ID("headers"), nb::dict());
    // Both helpers are called through module attributes, so replacements apply. That is also why
    // the shape of `built` is checked before it is unpacked.
    headers = call(m, VEMO_ID("_normalize_headers"), headers);
    nb::object built = call(m, VEMO_ID("_build_full_url"), instance, url);
    if (!PyTuple_Check(built.ptr()) || PyTuple_GET_SIZE(built.ptr()) != 2)
        raise(PyExc_TypeError, "_build_full_url must return a (scheme, url) pair");
    nb::object scheme = nb::borrow(PyTuple_GET_ITEM(built.ptr(), 0));
    nb::object full_url = nb::borrow(PyTuple_GET_ITEM(built.ptr(), 1));
    nb::object name = text_form(method) + nb::borrow(VEMO_ID(" ")) + text_form(full_url);

    nb::object kind = m.attr(VEMO_ID("SpanKind")).attr(VEMO_ID("CLIENT"));
    // start_span is given kind=CLIENT and the span is not made current. The caller's current
    // context stays as it was.
    nb::object span = call_kw(ctx.attr(VEMO_ID("tracer")), VEMO_ID("start_span"), {name}, {kind},
                              VEMO_KWNAMES("kind"));
    // A span left by a request whose response was never read ends here,
    // so no span is left open.
    nb::object previous = nb::getattr(instance, VEMO_ID("_otel_span"), nb::none());
    instance.attr(VEMO_ID("_otel_span")) = span;
    // The new span is stored before the old one ends. The identity check keeps a tracer that
    // returns the same span object from ending it at once.
    if (!previous.is_none() && !previous.is(span)) end_span(previous);

    try {
        call(m, VEMO_ID("_set_request_span_attributes"), span, method, full_url, scheme, instance);
        // The context injected downstream is the client span's, so the
        // server's span becomes its child.
        nb::dict carrier;
        nb::object span_context = call(m.attr(VEMO_ID("trace")), VEMO_ID("set_span_in_context"), span);
        call_fn_kw(m.attr(VEMO_ID("inject")), {carrier}, {span_context}, VEMO_KWNAMES("context"));
        // `updated` is a new dict holding the caller's headers first and the injected keys second.
        // An injected key such as a trace header therefore replaces a caller header of the same
        // name, and the caller's dict is left unchanged.
        nb::dict updated;
        if (PyDict_Update(updated.ptr(), headers.ptr()) < 0 ||
            PyDict_Update(updated.ptr(), carrier.ptr()) < 0)
            throw nb::python_error();
        // With more than three positional arguments, headers sit at index 3 and are replaced in a
        // rebuilt tuple. Otherwise they are set as the "headers" keyword, even when the caller
        // passed none.
        if (nb::len(args) > 3) {
            nb::list items = nb::steal<nb::list>(PySequence_List(args.ptr()));
            if (!items) throw nb::python_error();
            items[3] = updated;
            args = nb::steal(PyList_AsTuple(items.ptr()));
            if (!args) throw nb::python_error();
        } else {
            kwargs[VEMO_ID("headers")] = updated;
        }
        // The request hook runs before the request is sent. If it raises, the error is recorded on
        // the span, the span ends, and the request is never made.
        nb::object hook = ctx.attr(VEMO_ID("request_hook"));
        if (truthy(hook)) {
            nb::dict info_kw;
            info_kw[VEMO_ID("method")] = method;
            info_kw[VEMO_ID("url")] = full_url;
            info_kw[VEMO_ID("headers")] = updated;
            info_kw[VEMO_ID("body")] = body;
            info_kw[VEMO_ID("connection")] = instance;
            hook(span, m.attr(VEMO_ID("RequestInfo"))(**info_kw));
        }
        // On success the span stays on the connection as `_otel_span`, waiting for getresponse.
        PyObject* out = PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr());
        if (!out) throw nb::python_error();
        return nb::steal(out);
    } catch (nb::python_error& e) {
        // The exception object is kept so that cleanup errors cannot replace it. Only
        // BaseExceptions raised during cleanup escape in its place.
        nb::object exc = nb::borrow(e.value());
        // An interrupt is not the request's failure: nothing is recorded,
        // but the span still ends.
        if (e.matches(PyExc_Exception)) record_failure(m, span, exc);
        try {
            end_span(span);
            // Removing `_otel_span` keeps a later getresponse from ending this span a second time.
            forget_span(instance);
        } catch (nb::python_error& cleanup) {
            if (!cleanup.matches(PyExc_Exception)) throw;
        }
        // The saved exception is restored as the raised one and rethrown, so the caller sees the
        // request's own exception object.
        PyErr_SetRaisedException(exc.release().ptr());
        throw nb::python_error();
    }
}

// traced_getresponse(wrapped, instance, args, kwargs); data: (module, ctx).
nb::object traced_getresponse(Args& a) {
    nb::handle m = a.data()[0];
    nb::object ctx = a.data()[1];
    nb::handle wrapped = a[0], instance = a[1], args = a[2], kwargs = a[3];
    // The span is taken and removed before the wrapped call, so it is ended at most once by this
    // path. Without a span (an untraced or failed request) the call simply passes through.
    nb::object span = nb::getattr(instance, VEMO_ID("_otel_span"), nb::none());
    forget_span(instance);
    if (span.is_none()) {
        PyObject* out = PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr());
        if (!out) throw nb::python_error();
        return nb::steal(out);
    }
    nb::object response;
    try {
        PyObject* out = PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr());
        if (!out) throw nb::python_error();
        response = nb::steal(out);
        // A failure in setting attributes or in the response hook is recorded and ends the span.
        // It reaches the caller even though a response was already read.
        call(m, VEMO_ID("_set_response_span_attributes"), span, response);
        nb::object hook = ctx.attr(VEMO_ID("response_hook"));
        if (truthy(hook)) {
            // dict() of the pairs: a repeated header keeps its last value.
            nb::object headers = nb::steal(PyObject_CallOneArg(
                (PyObject*)&PyDict_Type, response.attr(VEMO_ID("getheaders"))().ptr()));
            if (!headers) throw nb::python_error();
            nb::dict info_kw;
            info_kw[VEMO_ID("status_code")] = response.attr(VEMO_ID("status"));
            info_kw[VEMO_ID("headers")] = headers;
            info_kw[VEMO_ID("response")] = response;
            info_kw[VEMO_ID("connection")] = instance;
            hook(span, m.attr(VEMO_ID("ResponseInfo"))(**info_kw));
        }
    } catch (nb::python_error& e) {
        nb::object exc = nb::borrow(e.value());
        if (e.matches(PyExc_Exception)) record_failure(m, span, exc);
        try {
            end_span(span);
        } catch (nb::python_error& cleanup) {
            if (!cleanup.matches(PyExc_Exception)) throw;
        }
        PyErr_SetRaisedException(exc.release().ptr());
        throw nb::python_error();
    }
    // On success the span ends only after the response hook has run.
    end_span(span);
    return response;
}

nb::object make_wrapper(const char* name, Impl impl, nb::handle m, nb::handle ctx,
                        const char* factory) {
    // The qualname imitates a nested function "<factory>.<locals>.<name>". The data tuple binds
    // this wrapper to its own ctx, and the four parameters follow wrapt's (wrapped, instance,
    // args, kwargs) calling form.
    return FunctionBuilder(name, impl)
        .qualname(std::string(factory) + ".<locals>." + name)
        .module(m.attr("__name__"))
        .data(nb::make_tuple(m, ctx))
        .param("wrapped")
        .param("instance")
        .param("args")
        .param("kwargs")
        .build();
}

// _create_request_wrapper(ctx); data: the module.
nb::object create_request_wrapper(Args& a) {
    // Each call builds a new wrapper bound to the given ctx.
    return make_wrapper("traced_request", traced_request, a.data(), a[0],
                        "_create_request_wrapper");
}

// _create_getresponse_wrapper(ctx); data: the module.
nb::object create_getresponse_wrapper(Args& a) {
    return make_wrapper("traced_getresponse", traced_getresponse, a.data(), a[0],
                        "_create_getresponse_wrapper");
}

}  // namespace

void add_http_span_functions(nb::handle m) {
    nb::handle name = m.attr("__name__");
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object any = m.attr("Any");
    // These module attributes are resolved once, when the functions are registered, so they must
    // already exist on `m`; a missing one raises AttributeError here.
    nb::object connection = m.attr("http").attr("client").attr("HTTPConnection");
    nb::object response = m.attr("http").attr("client").attr("HTTPResponse");
    nb::object span = m.attr("Span");
    nb::object context = m.attr("InstrumentationContext");
    // The annotation dict[str, str] is built by subscripting the dict type with a (str, str)
    // tuple.
    nb::object str_dict = nb::borrow((PyObject*)&PyDict_Type)[nb::make_tuple(str_t, str_t)];
    nb::object callable = m.attr("Callable");

    // _normalize_headers gets no data because it reads nothing from the module. Each of the other
    // functions carries `m` so it can find its collaborators at call time.
    m.attr("_normalize_headers") =
        FunctionBuilder("_normalize_headers", normalize_headers)
            .doc("The request headers as a dictionary (None and non-iterables: empty).")
            .module(name)
            .param("headers").ann(any)
            .returns(str_dict)
            .build();
    m.attr("_build_full_url") =
        FunctionBuilder("_build_full_url", build_full_url)
            .doc("The scheme and the full URL of a request on a connection.")
            .module(name)
            .data(m)
            .param("instance").ann(connection)
            .param("url").ann(str_t)
            .returns(nb::borrow((PyObject*)&PyTuple_Type)[nb::make_tuple(str_t, str_t)])
            .build();
    m.attr("_set_request_span_attributes") =
        FunctionBuilder("_set_request_span_attributes", set_request_span_attributes)
            .doc("Set the request attributes of a client span.")
            .module(name)
            .data(m)
            .param("span").ann(span)
            .param("method").ann(str_t)
            .param("url").ann(str_t)
            .param("scheme").ann(str_t)
            .param("instance").ann(connection)
            .returns(nb::none())
            .build();
    m.attr("_set_response_span_attributes") =
        FunctionBuilder("_set_response_span_attributes", set_response_span_attributes)
            .doc("Set the response attributes and the status of a client span.")
            .module(name)
            .data(m)
            .param("span").ann(span)
            .param("response").ann(response)
            .returns(nb::none())
            .build();
    m.attr("_create_request_wrapper") =
        FunctionBuilder("_create_request_wrapper", create_request_wrapper)
            .doc("The wrapt wrapper of HTTPConnection.request for one instrumentation.")
            .module(name)
            .data(m)
            .param("ctx").ann(context)
            .returns(callable)
            .build();
    m.attr("_create_getresponse_wrapper") =
        FunctionBuilder("_create_getresponse_wrapper", create_getresponse_wrapper)
            .doc("The wrapt wrapper of HTTPConnection.getresponse for one instrumentation.")
            .module(name)
            .data(m)
            .param("ctx").ann(context)
            .returns(callable)
            .build();
}

}  // namespace vemo::telemetry
