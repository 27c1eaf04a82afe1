"""Shared pieces of the telemetry tests: a tracer provider that keeps its spans in
memory, small local HTTP(S) servers on 127.0.0.1 that record what they receive, and a
self-signed certificate for the HTTPS server."""

from __future__ import annotations

import datetime
import http.server
import ipaddress
import ssl
import threading
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter


class _StartedSpans(SpanProcessor):
    """Counts every span started, so a test can tell that each one was ended."""

    def __init__(self):
        self.started = []

    def on_start(self, span, parent_context=None):
        self.started.append(span)


@dataclass
class Tracing:
    provider: TracerProvider
    exporter: InMemorySpanExporter
    starts: _StartedSpans

    @property
    def spans(self):
        return list(self.exporter.get_finished_spans())

    def span(self, name):
        found = [s for s in self.spans if s.name == name]
        assert len(found) == 1, [s.name for s in self.spans]
        return found[0]

    def unended(self):
        return [s for s in self.starts.started if s.end_time is None]


@pytest.fixture
def tracing():
    """A tracer provider of the test's own, exporting finished spans to memory."""
    provider = TracerProvider()
    exporter = InMemorySpanExporter()
    starts = _StartedSpans()
    provider.add_span_processor(starts)
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield Tracing(provider, exporter, starts)
    provider.shutdown()


@dataclass
class Received:
    method: str
    path: str
    headers: dict
    body: bytes


@dataclass
class LocalServer:
    url: str
    port: int
    received: list = field(default_factory=list)


def _handler(received, respond):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # headers and body go out at once, no delayed ACK

        def _serve(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            request = Received(self.command, self.path, dict(self.headers), body)
            received.append(request)
            status, headers, payload = respond(request)
            self.send_response(status)
            for key, value in headers:
                self.send_header(key, value)
            if not any(k.lower() == "content-length" for k, _ in headers):
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_GET = do_POST = do_PUT = do_DELETE = _serve

        def log_message(self, *args):
            pass

    return Handler


class _QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def _default_response(request):
    return 200, [("Content-Type", "text/plain")], b"ok"


@pytest.fixture
def serve():
    """serve(respond=None, tls=None) starts a local HTTP server; respond(request) gives
    (status, header pairs, body). With tls (an SSLContext) the server speaks HTTPS."""
    servers = []

    def start(respond=None, tls: ssl.SSLContext | None = None) -> LocalServer:
        received = []
        server = _QuietServer(
            ("127.0.0.1", 0), _handler(received, respond or _default_response))
        if tls is not None:
            server.socket = tls.wrap_socket(server.socket, server_side=True)
        port = server.server_address[1]
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.02},
                         daemon=True).start()
        servers.append(server)
        scheme = "https" if tls else "http"
        return LocalServer(f"{scheme}://127.0.0.1:{port}", port, received)

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


@pytest.fixture(scope="session")
def certificate(tmp_path_factory) -> Path:
    """A self-signed certificate (and key, in the same PEM file) for 127.0.0.1."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(key, hashes.SHA256()))
    path = tmp_path_factory.mktemp("tls") / "server.pem"
    path.write_bytes(
        cert.public_bytes(serialization.Encoding.PEM)
        + key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption()))
    return path


@pytest.fixture
def tls_server_context(certificate) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate)
    return context


@pytest.fixture
def tls_client_context(certificate) -> ssl.SSLContext:
    return ssl.create_default_context(cafile=str(certificate))
