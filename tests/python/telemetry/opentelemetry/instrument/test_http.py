"""vemo_core.telemetry.opentelemetry.instrument.http: client spans for the interpreter's
http.client connections, against local HTTP and HTTPS servers."""

from __future__ import annotations

import dataclasses
import http.client
import socket
import textwrap

import pytest
import wrapt
from opentelemetry import trace
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor
from opentelemetry.propagate import extract
from opentelemetry.trace import SpanKind, StatusCode

import vemo_core.telemetry.opentelemetry.instrument.http as module
from vemo_core.telemetry.opentelemetry.instrument.http import (
    HTTPClientInstrumentor,
    InstrumentationContext,
    RequestInfo,
    ResponseInfo,
)

ORIGINAL_REQUEST = http.client.HTTPConnection.request
ORIGINAL_GETRESPONSE = http.client.HTTPConnection.getresponse


@pytest.fixture
def instrument(tracing, monkeypatch):
    """instrument(**kwargs) instruments http.client with the test's provider; the
    classes are put back afterwards, HTTPSConnection without attributes of its own, as
    in a process that was never instrumented."""
    for name in ("request", "getresponse"):
        if name in vars(http.client.HTTPSConnection):
            monkeypatch.delattr(http.client.HTTPSConnection, name)
    inst = HTTPClientInstrumentor()

    def run(**kwargs):
        kwargs.setdefault("tracer_provider", tracing.provider)
        inst.instrument(**kwargs)
        return inst

    yield run
    inst.uninstrument()
    assert http.client.HTTPConnection.request is ORIGINAL_REQUEST


def get(server, path="/", *, method="GET", **kwargs):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request(method, path, **kwargs)
    response = conn.getresponse()
    response.read()
    conn.close()
    return response


def attrs(span):
    return dict(span.attributes)


# ------------------------------------------------------------------ records


def test_records_are_plain_dataclasses():
    info = RequestInfo(method="GET", url="http://h/", headers={}, body=None, connection=None)
    assert dataclasses.is_dataclass(info)
    assert [f.name for f in dataclasses.fields(RequestInfo)] == [
        "method", "url", "headers", "body", "connection"]
    assert [f.name for f in dataclasses.fields(ResponseInfo)] == [
        "status_code", "headers", "response", "connection"]
    assert [f.name for f in dataclasses.fields(InstrumentationContext)] == [
        "tracer", "request_hook", "response_hook"]
    assert info == RequestInfo("GET", "http://h/", {}, None, None)
    info.method = "POST"
    assert info.method == "POST"
    assert RequestInfo.__doc__ == "Container for HTTP request information passed to request hooks."
    assert InstrumentationContext.__doc__ == "Context for instrumentation configuration."


@pytest.mark.parametrize("cls", [RequestInfo, ResponseInfo, InstrumentationContext])
def test_every_field_is_required(cls):
    with pytest.raises(TypeError):
        cls()


def test_module_constants_and_hook_types():
    assert (module.METHOD_INDEX, module.URL_INDEX, module.BODY_INDEX,
            module.HEADERS_INDEX) == (0, 1, 2, 3)
    assert module.RequestHookT.__args__[1] is RequestInfo
    assert module.ResponseHookT.__args__[1] is ResponseInfo


# ------------------------------------------------------------------ helpers


@pytest.mark.parametrize("headers, expected", [
    (None, {}),
    ([("A", "1"), ("B", "2")], {"A": "1", "B": "2"}),
    ((("A", "1"),), {"A": "1"}),
    (5, {}),
])
def test_normalize_headers(headers, expected):
    assert module._normalize_headers(headers) == expected


def test_normalize_headers_keeps_a_dict_and_refuses_bad_pairs():
    given = {"A": "1"}
    assert module._normalize_headers(given) is given
    with pytest.raises(ValueError):
        module._normalize_headers(["abc"])


@pytest.mark.parametrize("conn, url, expected", [
    (http.client.HTTPConnection("h.test", 8080), "/items?page=2#top",
     ("http", "http://h.test:8080/items?page=2#top")),
    (http.client.HTTPConnection("h.test", 80), "/a", ("http", "http://h.test/a")),
    (http.client.HTTPSConnection("h.test", 443), "/a", ("https", "https://h.test/a")),
    (http.client.HTTPSConnection("h.test", 8443), "/a", ("https", "https://h.test:8443/a")),
    (http.client.HTTPConnection("proxy.test", 3128), "https://far.test/x",
     ("http", "https://far.test/x")),
    (http.client.HTTPConnection("h.test"), "?q=1", ("http", "http://h.test?q=1")),
    (http.client.HTTPConnection("h.test"), "", ("http", "http://h.test")),
])
def test_build_full_url(conn, url, expected):
    assert module._build_full_url(conn, url) == expected


@pytest.mark.parametrize("url, path, query, fragment", [
    ("http://h.test:8080/items?page=2#top", "/items", "page=2", "top"),
    ("http://h.test?q=1", "/", "q=1", None),
    ("http://h.test", "/", None, None),
])
def test_request_span_attributes(tracing, url, path, query, fragment):
    conn = http.client.HTTPConnection("h.test", 8080)
    span = tracing.provider.get_tracer("t").start_span("s")
    module._set_request_span_attributes(span, "GET", url, "http", conn)
    span.end()
    expected = {"http.request.method": "GET", "url.full": url, "url.scheme": "http",
                "server.address": "h.test", "server.port": 8080, "url.path": path}
    if query:
        expected["url.query"] = query
    if fragment:
        expected["url.fragment"] = fragment
    assert attrs(tracing.spans[0]) == expected


class StubResponse:
    def __init__(self, status, length):
        self.status = status
        self._length = length

    def getheader(self, name):
        assert name == "Content-Length"
        return self._length


@pytest.mark.parametrize("status, length, size, code, description", [
    (200, "0", 0, StatusCode.OK, None),
    (200, "12", 12, StatusCode.OK, None),
    (404, "abc", None, StatusCode.OK, None),
    (499, None, None, StatusCode.OK, None),
    (500, "", None, StatusCode.ERROR, "HTTP 500"),
    (503, "3", 3, StatusCode.ERROR, "HTTP 503"),
])
def test_response_span_attributes(tracing, status, length, size, code, description):
    span = tracing.provider.get_tracer("t").start_span("s")
    module._set_response_span_attributes(span, StubResponse(status, length))
    span.end()
    recorded = tracing.spans[0]
    assert recorded.attributes["http.response.status_code"] == status
    assert recorded.attributes.get("http.response.body.size") == size
    assert recorded.status.status_code is code
    assert recorded.status.description == description


# ------------------------------------------------------------------ the instrumentor


def test_is_a_real_instrumentor():
    assert issubclass(HTTPClientInstrumentor, BaseInstrumentor)
    inst = HTTPClientInstrumentor()
    assert inst.instrumentation_dependencies() == []
    assert inst.instrumentation_dependencies() is not inst.instrumentation_dependencies()
    with pytest.raises(TypeError):
        inst.instrument(None)


def test_instrument_and_uninstrument_the_classes(instrument):
    inst = instrument()
    for cls in (http.client.HTTPConnection, http.client.HTTPSConnection):
        for name in ("request", "getresponse"):
            assert isinstance(vars(cls)[name], wrapt.FunctionWrapper)
    # HTTPS wraps the original functions, not the HTTP wrappers.
    assert vars(http.client.HTTPSConnection)["request"].__wrapped__ is ORIGINAL_REQUEST
    assert vars(http.client.HTTPConnection)["request"].__wrapped__ is ORIGINAL_REQUEST
    inst.uninstrument()
    assert http.client.HTTPConnection.request is ORIGINAL_REQUEST
    assert http.client.HTTPConnection.getresponse is ORIGINAL_GETRESPONSE
    assert vars(http.client.HTTPSConnection)["request"] is ORIGINAL_REQUEST
    assert vars(http.client.HTTPSConnection)["getresponse"] is ORIGINAL_GETRESPONSE


def test_uninstrument_strips_other_wrappers_and_leaves_plain_functions(monkeypatch):
    inst = HTTPClientInstrumentor()
    inst._uninstrument()
    assert http.client.HTTPConnection.request is ORIGINAL_REQUEST
    foreign = wrapt.FunctionWrapper(ORIGINAL_REQUEST, lambda w, i, a, k: w(*a, **k))
    monkeypatch.setattr(http.client.HTTPConnection, "request", foreign)
    inst._uninstrument()
    assert http.client.HTTPConnection.request is ORIGINAL_REQUEST


def test_context_of_one_instrumentation(instrument, monkeypatch):
    seen = []
    original = module._create_request_wrapper

    def recording(ctx):
        seen.append(ctx)
        return original(ctx)

    monkeypatch.setattr(module, "_create_request_wrapper", recording)
    hook = object()
    instrument(tracer_provider=None, request_hook=hook, unknown_option=1)
    (ctx,) = seen
    assert ctx.request_hook is hook and ctx.response_hook is None
    assert ctx.tracer is not None


# ------------------------------------------------------------------ spans


def test_client_span(instrument, tracing, serve):
    server = serve()
    instrument()
    tracer = tracing.provider.get_tracer("test")
    with tracer.start_as_current_span("caller") as caller:
        response = get(server, "/items?page=2#top")
    assert response.status == 200
    name = f"GET http://127.0.0.1:{server.port}/items?page=2#top"
    span = tracing.span(name)
    assert span.kind is SpanKind.CLIENT
    assert span.instrumentation_scope.name == module.__name__
    assert span.parent.span_id == caller.get_span_context().span_id
    assert attrs(span) == {
        "http.request.method": "GET",
        "url.full": f"http://127.0.0.1:{server.port}/items?page=2#top",
        "url.scheme": "http",
        "server.address": "127.0.0.1",
        "server.port": server.port,
        "url.path": "/items",
        "url.query": "page=2",
        "url.fragment": "top",
        "http.response.status_code": 200,
        "http.response.body.size": 2,
    }
    assert span.status.status_code is StatusCode.OK
    assert tracing.unended() == []


@pytest.mark.parametrize("status, code, description", [
    (404, StatusCode.OK, None),
    (500, StatusCode.ERROR, "HTTP 500"),
    (503, StatusCode.ERROR, "HTTP 503"),
])
def test_status(instrument, tracing, serve, status, code, description):
    server = serve(lambda request: (status, [], b"x"))
    instrument()
    assert get(server).status == status
    (span,) = tracing.spans
    assert span.status.status_code is code
    assert span.status.description == description


def test_server_span_is_a_child_of_the_client_span(instrument, tracing, serve):
    tracer = tracing.provider.get_tracer("server")

    def respond(request):
        with tracer.start_as_current_span("server", context=extract(request.headers),
                                          kind=SpanKind.SERVER):
            return 200, [], b"ok"

    server = serve(respond)
    instrument()
    get(server, "/no-caller-span")
    client = tracing.span(f"GET {server.url}/no-caller-span")
    assert client.parent is None  # a new trace
    served = tracing.span("server")
    assert served.parent.span_id == client.context.span_id
    assert served.context.trace_id == client.context.trace_id


@pytest.mark.parametrize("how", ["positional", "keyword", "absent", "pairs", "none"])
def test_headers_reach_the_server_with_the_trace_context(instrument, tracing, serve, how):
    server = serve()
    instrument()
    given = {"X-Caller": "1"}
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    if how == "positional":
        conn.request("GET", "/", None, given)
    elif how == "keyword":
        conn.request("GET", "/", headers=given)
    elif how == "absent":
        conn.request("GET", "/")
    elif how == "pairs":
        conn.request("GET", "/", headers=[("X-Caller", "1")])
    else:
        conn.request("GET", "/", headers=None)
    conn.getresponse().read()
    conn.close()
    assert given == {"X-Caller": "1"}
    headers = server.received[0].headers
    (span,) = tracing.spans
    assert headers["traceparent"].split("-")[2] == format(span.context.span_id, "016x")
    assert ("X-Caller" in headers) == (how in ("positional", "keyword", "pairs"))


def test_request_hook_sees_and_changes_the_request(instrument, tracing, serve):
    server = serve()
    calls = []

    def request_hook(span, info):
        calls.append(info)
        info.headers["X-Hook"] = "yes"
        span.set_attribute("hooked", True)

    instrument(request_hook=request_hook)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("POST", "/submit", body=b"data")
    conn.getresponse().read()
    (info,) = calls
    assert (info.method, info.url, info.body) == ("POST", f"{server.url}/submit", b"data")
    assert info.connection is conn
    assert "traceparent" in info.headers
    assert server.received[0].headers["X-Hook"] == "yes"
    assert tracing.spans[0].attributes["hooked"] is True
    conn.close()


def test_response_hook(instrument, tracing, serve):
    server = serve(lambda request: (201, [("X-Reply", "a"), ("X-Reply", "b")], b"made"))
    calls = []

    def response_hook(span, info):
        calls.append((info, span.is_recording()))

    instrument(response_hook=response_hook)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("GET", "/")
    response = conn.getresponse()
    ((info, recording),) = calls
    assert recording  # called before the span ends
    assert info.status_code == 201 and info.response is response and info.connection is conn
    assert info.headers["X-Reply"] == "b" and info.headers["Content-Length"] == "4"
    response.read()
    conn.close()


def test_failing_request_hook_sends_nothing(instrument, tracing, serve):
    server = serve()
    failure = RuntimeError("hook failed")

    def request_hook(span, info):
        raise failure

    instrument(request_hook=request_hook)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    with pytest.raises(RuntimeError) as caught:
        conn.request("GET", "/")
    assert caught.value is failure
    assert not hasattr(conn, "_otel_span")
    with pytest.raises(http.client.ResponseNotReady):
        conn.getresponse()
    conn.close()
    assert server.received == []
    (span,) = tracing.spans
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description == "hook failed"
    assert span.events[0].attributes["exception.type"] == "RuntimeError"


def test_failing_response_hook(instrument, tracing, serve):
    server = serve()

    def response_hook(span, info):
        raise KeyError("late")

    instrument(response_hook=response_hook)
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("GET", "/")
    with pytest.raises(KeyError):
        conn.getresponse()
    conn.close()
    (span,) = tracing.spans
    # The status was already set from the response (OK is final for the SDK); the
    # hook's failure is recorded as the span's exception event.
    assert span.events[0].attributes["exception.type"] == "KeyError"
    assert span.attributes["http.response.status_code"] == 200
    assert tracing.unended() == []


def test_refused_connection(instrument, tracing):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    instrument()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    with pytest.raises(ConnectionRefusedError):
        conn.request("GET", "/")
    assert not hasattr(conn, "_otel_span")
    (span,) = tracing.spans
    assert span.status.status_code is StatusCode.ERROR
    assert tracing.unended() == []


def test_untraced_request_passes_getresponse_through(instrument, tracing, serve):
    server = serve()
    calls = []
    instrument(response_hook=lambda span, info: calls.append(info))
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    ORIGINAL_REQUEST(conn, "GET", "/")
    assert conn.getresponse().read() == b"ok"
    conn.close()
    assert calls == [] and tracing.spans == []


def test_every_span_ends_when_a_response_is_left_unread(instrument, tracing, serve):
    server = serve()
    instrument()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    conn.request("GET", "/first")
    with pytest.raises(http.client.CannotSendRequest):
        conn.request("GET", "/second")
    conn.close()
    assert tracing.unended() == []
    assert len(tracing.spans) == 2


def test_instrument_again_with_other_hooks(instrument, tracing, serve):
    server = serve()
    first, second = [], []
    inst = instrument(request_hook=lambda span, info: first.append(info))
    inst.uninstrument()
    instrument(request_hook=lambda span, info: second.append(info))
    get(server)
    assert first == [] and len(second) == 1


def test_https_request_gives_one_client_span(instrument, tracing, serve, tls_server_context,
                                             tls_client_context):
    server = serve(tls=tls_server_context)
    hooked = []
    instrument(request_hook=lambda span, info: hooked.append(info),
               response_hook=lambda span, info: hooked.append(info))
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=5,
                                       context=tls_client_context)
    conn.request("GET", "/secure")
    assert conn.getresponse().read() == b"ok"
    conn.close()
    (span,) = tracing.spans
    assert span.name == f"GET https://127.0.0.1:{server.port}/secure"
    assert span.attributes["url.scheme"] == "https"
    assert span.status.status_code is StatusCode.OK
    assert len(hooked) == 2
    assert tracing.unended() == []


def test_https_in_a_fresh_process(run_python, serve, tls_server_context, certificate):
    server = serve(tls=tls_server_context)
    code = textwrap.dedent(f"""
        import http.client, ssl
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from vemo_core.telemetry.opentelemetry.instrument.http import HTTPClientInstrumentor

        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        HTTPClientInstrumentor().instrument()
        context = ssl.create_default_context(cafile={str(certificate)!r})
        conn = http.client.HTTPSConnection("127.0.0.1", {server.port}, context=context)
        conn.request("GET", "/once")
        conn.getresponse().read()
        for span in exporter.get_finished_spans():
            print(span.name, span.kind.name, span.status.status_code.name)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"GET https://127.0.0.1:{server.port}/once CLIENT OK"]
    assert len(server.received) == 1
