"""Telemetry: tracing one of the host's functions and one http.client request.

`show()` points the library's two instrumentors at this module's `price_with_tax` and at
the interpreter's http.client, makes one call and one request to a local server inside a
parent span, and prints the finished spans that an in-memory exporter collected.
Run alone with `.venv/bin/python examples/telemetry.py`, or as part of examples/main.py.
"""

from __future__ import annotations

import http.client
import http.server
import sys
import threading

from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

from vemo_core.telemetry.opentelemetry.instrument.functions import VEMOFunctionsInstrumentor
from vemo_core.telemetry.opentelemetry.instrument.http import HTTPClientInstrumentor


def price_with_tax(amount: float, rate: float = 0.2) -> float:
    return round(amount * (1 + rate), 2)


class _Prices(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    traceparents: list[str] = []

    def do_GET(self):
        self.traceparents.append(self.headers.get("traceparent"))
        body = b'{"amount": 10.0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _memory_exporter() -> InMemorySpanExporter:
    """Adds an in-memory exporter to the global tracer provider (set one if none is)."""
    exporter = InMemorySpanExporter()
    provider = trace.get_tracer_provider()
    if not isinstance(provider, TracerProvider):
        provider = TracerProvider()
        trace.set_tracer_provider(provider)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    return exporter


def show() -> None:
    print("\n-- telemetry --")
    exporter = _memory_exporter()
    module = sys.modules[__name__]
    functions = VEMOFunctionsInstrumentor()
    functions.instrument(methods=[module.price_with_tax], max_length=40)
    client = HTTPClientInstrumentor()
    client.instrument(response_hook=lambda span, info: span.set_attribute(
        "example.content_type", info.headers.get("Content-Type", "")))

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Prices)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        with trace.get_tracer("example").start_as_current_span("checkout"):
            conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=5)
            conn.request("GET", "/prices/42?currency=EUR")
            response = conn.getresponse()
            print(f"   GET /prices/42 -> {response.status} {response.read().decode()}")
            print(f"   the server received traceparent {_Prices.traceparents[-1]}")
            conn.close()
            print(f"   price_with_tax(10.0) = {module.price_with_tax(10.0)}")
    finally:
        server.shutdown()
        server.server_close()
        client.uninstrument()
        functions.uninstrument()

    spans = exporter.get_finished_spans()
    names = {span.context.span_id: span.name for span in spans}
    print("   (its third field is the client span's id, so the server's span would be its child)")
    for span in spans:
        parent = names.get(span.parent.span_id, "-") if span.parent else "-"
        print(f"   span {span.name!r} id={span.context.span_id:016x} kind={span.kind.name} "
              f"parent={parent!r} status={span.status.status_code.name}")
        for key, value in span.attributes.items():
            print(f"      {key} = {value!r}")


if __name__ == "__main__":
    show()
