"""Tracing overhead: the native function and http.client wrappers against plain-Python
wrapt wrappers doing the same span work, under the same tracer provider.

Run: .venv/bin/python bench/bench_telemetry.py

Each line prints the time added per call by the tracing (the traced call minus the bare
call) for vemo_core and for the Python wrapper, and their ratio (below 1: vemo_core adds
less). Goals: at most 0.95x for traced functions, at most 1.05x for a traced request.
"""

from __future__ import annotations

import asyncio
import http.client
import inspect
import subprocess
import sys
import time
from http import HTTPStatus
from urllib.parse import urlparse

import wrapt
from benchlib import fmt_time
from opentelemetry import trace
from opentelemetry.propagate import inject
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor, SpanExporter, SpanExportResult
from opentelemetry.trace import SpanKind, Status, StatusCode

from vemo_core.telemetry.opentelemetry.instrument.functions import VEMOFunctionsInstrumentor
from vemo_core.telemetry.opentelemetry.instrument.http import HTTPClientInstrumentor


class DropExporter(SpanExporter):
    """Ends the pipeline without I/O, so only the tracing work is measured."""

    def export(self, spans):
        return SpanExportResult.SUCCESS


# ------------------------------------------------------------ the traced functions

def add_native(a, b=0):
    return a + b


def add_python(a, b=0):
    return a + b


def add_bare(a, b=0):
    return a + b


async def aadd_native(a, b=0):
    return a + b


async def aadd_python(a, b=0):
    return a + b


async def aadd_bare(a, b=0):
    return a + b


# ------------------------------------------------------------ the Python baseline

def py_trace_wrappers(max_length):
    """The same span work as the native wrappers, in plain Python."""

    def get_trace_name(instance, wrapped):
        if instance is None:
            return wrapped.__qualname__
        cls = instance if isinstance(instance, type) else instance.__class__
        return f"{cls.__name__}.{wrapped.__name__}"

    def trim_data(data, max_length, _is_root_call=True):
        if isinstance(data, dict):
            out = {k: trim_data(v, max_length, False) for k, v in data.items()}
            return str(out) if _is_root_call else out
        if isinstance(data, list):
            out = [trim_data(v, max_length, False) for v in data]
            return str(out) if _is_root_call else out
        text = str(data)
        return text[:max_length] + "..." if len(text) > max_length else text

    def store_input_on_span(span, args, kwargs):
        for i, arg in enumerate(args):
            try:
                span.set_attribute(f"input.args[{i}]", trim_data(arg, max_length))
            except Exception:
                pass
        for key, value in kwargs.items():
            try:
                span.set_attribute(f"input.kwargs.{key}", trim_data(value, max_length))
            except Exception:
                pass

    def store_output_on_span(span, result):
        try:
            span.set_attribute("output", trim_data(result, max_length))
        except Exception:
            pass

    def store_exception_on_span(span, exception):
        span.record_exception(exception)
        span.set_status(trace.Status(trace.StatusCode.ERROR, str(exception)))

    def trace_sync_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(__name__)
        with tracer.start_as_current_span(get_trace_name(instance, wrapped)) as span:
            store_input_on_span(span, args, kwargs)
            try:
                result = wrapped(*args, **kwargs)
            except Exception as exc:
                store_exception_on_span(span, exc)
                raise
            store_output_on_span(span, result)
            return result

    async def trace_async_method(wrapped, instance, args, kwargs):
        tracer = trace.get_tracer(__name__)
        with tracer.start_as_current_span(get_trace_name(instance, wrapped)) as span:
            store_input_on_span(span, args, kwargs)
            try:
                result = await wrapped(*args, **kwargs)
            except Exception as exc:
                store_exception_on_span(span, exc)
                raise
            store_output_on_span(span, result)
            return result

    return trace_sync_method, trace_async_method


def py_http_wrappers(tracer):
    """The same span work as the native http.client wrappers, in plain Python."""

    def build_full_url(instance, url):
        scheme = "https" if isinstance(instance, http.client.HTTPSConnection) else "http"
        if url.startswith(("http://", "https://")):
            return scheme, url
        port = "" if instance.port == instance.default_port else f":{instance.port}"
        return scheme, f"{scheme}://{instance.host}{port}{url}"

    def traced_request(wrapped, instance, args, kwargs):
        method = args[0] if len(args) > 0 else kwargs.get("method", "GET")
        url = args[1] if len(args) > 1 else kwargs.get("url", "/")
        headers = args[3] if len(args) > 3 else kwargs.get("headers", {})
        headers = {} if headers is None else headers if isinstance(headers, dict) else dict(headers)
        scheme, full_url = build_full_url(instance, url)
        span = tracer.start_span(f"{method} {full_url}", kind=SpanKind.CLIENT)
        instance._otel_span = span
        try:
            span.set_attribute("http.request.method", method)
            span.set_attribute("url.full", full_url)
            span.set_attribute("url.scheme", scheme)
            span.set_attribute("server.address", instance.host)
            span.set_attribute("server.port", instance.port)
            parsed = urlparse(full_url)
            span.set_attribute("url.path", parsed.path or "/")
            if parsed.query:
                span.set_attribute("url.query", parsed.query)
            if parsed.fragment:
                span.set_attribute("url.fragment", parsed.fragment)
            carrier = {}
            inject(carrier, context=trace.set_span_in_context(span))
            updated = {**headers, **carrier}
            if len(args) > 3:
                args = args[:3] + (updated,) + args[4:]
            else:
                kwargs["headers"] = updated
            return wrapped(*args, **kwargs)
        except Exception as exc:
            span.record_exception(exc)
            span.set_status(Status(StatusCode.ERROR, str(exc)))
            span.end()
            if hasattr(instance, "_otel_span"):
                del instance._otel_span
            raise

    def traced_getresponse(wrapped, instance, args, kwargs):
        span = getattr(instance, "_otel_span", None)
        if hasattr(instance, "_otel_span"):
            del instance._otel_span
        if span is None:
            return wrapped(*args, **kwargs)
        try:
            response = wrapped(*args, **kwargs)
            span.set_attribute("http.response.status_code", response.status)
            length = response.getheader("Content-Length")
            if length:
                try:
                    span.set_attribute("http.response.body.size", int(length))
                except ValueError:
                    pass
            if response.status >= HTTPStatus.INTERNAL_SERVER_ERROR:
                span.set_status(Status(StatusCode.ERROR, f"HTTP {response.status}"))
            else:
                span.set_status(Status(StatusCode.OK))
            return response
        except Exception as exc:
            span.record_exception(exc)
            span.set_status(Status(StatusCode.ERROR, str(exc)))
            raise
        finally:
            span.end()

    return traced_request, traced_getresponse


# ------------------------------------------------------------ measuring

def report(name, t_bare, t_ours, t_base, goal):
    ours, base = t_ours - t_bare, t_base - t_bare
    print(f"{name:<40} bare {fmt_time(t_bare)}  added: vemo_core {fmt_time(ours)}  "
          f"python {fmt_time(base)}  ratio {ours / base:5.3f}x  (goal <= {goal})", flush=True)


def best_of(rounds, *fns, number=2000):
    """Times `number` calls of each function per round, interleaving the functions over
    many short rounds and keeping each one's best: the machine's other load only ever
    adds time, so the minimum is the steadiest estimate."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(number):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / number)
    return best


def bench_functions():
    import __main__
    VEMOFunctionsInstrumentor().instrument(methods=[add_native, aadd_native])
    sync_py, async_py = py_trace_wrappers(VEMOFunctionsInstrumentor.DEFAULT_MAX_LENGTH)
    wrapt.wrap_function_wrapper(__name__, "add_python", sync_py)
    wrapt.wrap_function_wrapper(__name__, "aadd_python", async_py)
    assert inspect.iscoroutinefunction(__main__.aadd_native)
    native, python = __main__.add_native, __main__.add_python

    t_bare, t_ours, t_base = best_of(
        40, lambda: add_bare(1, b=2), lambda: native(1, b=2), lambda: python(1, b=2))
    report("traced function (sync)", t_bare, t_ours, t_base, "0.95x")

    anative, apython = __main__.aadd_native, __main__.aadd_python
    batch = 200

    def runner(fn):
        async def many():
            for _ in range(batch):
                await fn(1, b=2)
        loop = asyncio.new_event_loop()
        return loop, lambda: loop.run_until_complete(many())

    loops = [runner(fn) for fn in (aadd_bare, anative, apython)]
    t_bare, t_ours, t_base = (t / batch for t in best_of(40, *(fn for _, fn in loops),
                                                          number=10))
    for loop, _ in loops:
        loop.close()
    report("traced coroutine function (async)", t_bare, t_ours, t_base, "0.95x")


# The local server runs in its own process, so its work does not compete with the
# measured client for the interpreter lock.
SERVER = """
import http.server, sys

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out at once, no delayed ACK

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def bench_http():
    server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    conn = http.client.HTTPConnection("127.0.0.1", port)

    def exchange():
        conn.request("GET", "/items?page=2")
        conn.getresponse().read()

    tracer = trace.get_tracer("vemo_core.telemetry.opentelemetry.instrument.http")
    py_request, py_getresponse = py_http_wrappers(tracer)
    original = (http.client.HTTPConnection.request, http.client.HTTPConnection.getresponse)
    instrumentor = HTTPClientInstrumentor()

    def timed(n=100):
        start = time.perf_counter()
        for _ in range(n):
            exchange()
        return (time.perf_counter() - start) / n

    def bare():
        return timed()

    def ours():
        instrumentor.instrument()
        try:
            return timed()
        finally:
            instrumentor.uninstrument()

    def python():
        wrapt.wrap_function_wrapper("http.client", "HTTPConnection.request", py_request)
        wrapt.wrap_function_wrapper("http.client", "HTTPConnection.getresponse", py_getresponse)
        try:
            return timed()
        finally:
            http.client.HTTPConnection.request, http.client.HTTPConnection.getresponse = original

    # Short rounds, interleaved, best of many: the local server's scheduling is noisy.
    best = [float("inf")] * 3
    for _ in range(60):
        for i, measure in enumerate((bare, ours, python)):
            best[i] = min(best[i], measure())
    t_bare, t_ours, t_base = best
    print(f"{'traced http.client request':<40} bare {fmt_time(t_bare)}  vemo_core "
          f"{fmt_time(t_ours)}  python {fmt_time(t_base)}  ratio {t_ours / t_base:5.3f}x  "
          f"(goal <= 1.05x)", flush=True)
    conn.close()
    server.terminate()
    server.wait()


def main():
    provider = TracerProvider()
    provider.add_span_processor(BatchSpanProcessor(DropExporter()))
    trace.set_tracer_provider(provider)
    bench_functions()
    bench_http()


if __name__ == "__main__":
    main()
