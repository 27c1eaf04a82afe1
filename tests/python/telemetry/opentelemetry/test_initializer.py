"""vemo_core.telemetry.opentelemetry.initializer: the process-wide tracer provider, its
exporters and the instrumentation libraries. Set-ups that change the global tracer
provider run in a fresh interpreter; the OTLP collector is a local server."""

from __future__ import annotations

import gzip
import inspect
import textwrap

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.sampling import ALWAYS_OFF, ALWAYS_ON

import vemo_core.telemetry.opentelemetry.initializer as initializer
from vemo_core.telemetry.opentelemetry.initializer import FastAPIConfig, OpenTelemetryConfig

PRELUDE = textwrap.dedent("""
    from opentelemetry import trace
    from opentelemetry.propagate import get_global_textmap
    import vemo_core.telemetry.opentelemetry.initializer as init
    from vemo_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig

    def processors():
        provider = OpenTelemetryConfig.provider
        return [type(p).__name__ for p in provider._active_span_processor._span_processors]
""")


def run_child(run_python, body: str) -> list[str]:
    result = run_python(PRELUDE + textwrap.dedent(body))
    assert result.returncode == 0, result.stderr
    # Every set-up after the first prints the resource attributes it merges into.
    return [line for line in result.stdout.splitlines()
            if not line.startswith("Current resource attributes: ")]


# ------------------------------------------------------------------ configuration


def test_configuration_defaults():
    first, second = OpenTelemetryConfig(), OpenTelemetryConfig()
    assert vars(first) == {
        "endpoint": "", "trace_sampler": None, "headers": None, "attributes": {},
        "use_grpc": True, "fastapi_config": None, "use_langchain": False, "use_httpx": True,
        "use_requests": True, "disable_sentry_distributed_tracing": False,
    }
    assert first.attributes is not second.attributes
    assert "provider" not in vars(first)
    assert list(inspect.signature(OpenTelemetryConfig).parameters) == list(vars(first))


def test_configuration_keeps_what_it_is_given():
    attributes = {"service.name": "svc"}
    app = object()
    config = OpenTelemetryConfig("http://c", ALWAYS_ON, {"h": "v"}, attributes, 0,
                                 FastAPIConfig(app), 1, None, "", "yes")
    assert config.attributes is attributes
    assert (config.endpoint, config.trace_sampler, config.headers) == ("http://c", ALWAYS_ON,
                                                                         {"h": "v"})
    assert (config.use_grpc, config.use_langchain, config.use_httpx, config.use_requests,
            config.disable_sentry_distributed_tracing) == (0, 1, None, "", "yes")
    assert config.fastapi_config.app is app
    with pytest.raises(TypeError):
        FastAPIConfig()


@pytest.mark.parametrize("endpoint", ["", None])
def test_endpoint_is_required(endpoint, monkeypatch):
    monkeypatch.setattr(OpenTelemetryConfig, "provider", None)
    with pytest.raises(ValueError, match=r"^Endpoint must be set before initializing "
                                         r"OpenTelemetry\.$"):
        initializer.init_otel_with_external_exporter(OpenTelemetryConfig(endpoint=endpoint))
    assert OpenTelemetryConfig.provider is None


# ------------------------------------------------------------------ the provider


def test_first_setup_creates_the_provider(monkeypatch):
    monkeypatch.setattr(OpenTelemetryConfig, "provider", None)
    initializer._setup_tracer_provider(OpenTelemetryConfig(trace_sampler=ALWAYS_OFF))
    provider = OpenTelemetryConfig.provider
    assert isinstance(provider, TracerProvider)
    assert dict(provider.resource.attributes) == {}
    assert provider.sampler is ALWAYS_OFF


def test_later_setup_merges_resource_attributes(monkeypatch, capsys):
    monkeypatch.setattr(OpenTelemetryConfig, "provider", None)
    initializer._setup_tracer_provider(
        OpenTelemetryConfig(trace_sampler=ALWAYS_OFF, attributes={"a": "1", "b": "2"}))
    provider = OpenTelemetryConfig.provider
    capsys.readouterr()
    initializer._setup_tracer_provider(
        OpenTelemetryConfig(trace_sampler=ALWAYS_ON, attributes={"b": "3", "c": "4"}))
    assert capsys.readouterr().out == "Current resource attributes: {'a': '1', 'b': '2'}\n"
    assert OpenTelemetryConfig.provider is provider
    assert provider.sampler is ALWAYS_OFF
    assert dict(provider.resource.attributes) == {"a": "1", "b": "3", "c": "4"}


# ------------------------------------------------------------------ OTLP export


def test_spans_reach_a_local_otlp_http_collector(run_python, serve):
    from opentelemetry.proto.collector.trace.v1.trace_service_pb2 import (
        ExportTraceServiceRequest,
    )

    collector = serve(lambda request: (200, [("Content-Type", "application/x-protobuf")], b""))
    lines = run_child(run_python, f"""
        config = OpenTelemetryConfig(endpoint="{collector.url}/v1/traces", use_grpc=False,
                                     headers={{"x-token": "abc"}},
                                     attributes={{"service.name": "svc"}},
                                     use_httpx=False, use_requests=False)
        init.init_otel_with_external_exporter(config)
        assert trace.get_tracer_provider() is OpenTelemetryConfig.provider
        tracer = trace.get_tracer("host")
        with tracer.start_as_current_span("outer"):
            with tracer.start_as_current_span("inner") as span:
                span.set_attribute("k", "v")
        OpenTelemetryConfig.provider.force_flush()
        print(processors())
    """)
    assert lines == ["['BatchSpanProcessor']"]
    posts = [r for r in collector.received if r.method == "POST"]
    assert posts and all(r.path == "/v1/traces" for r in posts)
    assert posts[0].headers["x-token"] == "abc"
    spans, resources = {}, []
    for post in posts:
        body = post.body
        if post.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        message = ExportTraceServiceRequest.FromString(body)
        for resource_spans in message.resource_spans:
            resources.append({a.key: a.value.string_value
                              for a in resource_spans.resource.attributes})
            for scope_spans in resource_spans.scope_spans:
                for span in scope_spans.spans:
                    spans[span.name] = span
    assert resources[0] == {"service.name": "svc"}
    assert spans["inner"].parent_span_id == spans["outer"].span_id
    assert {a.key: a.value.string_value for a in spans["inner"].attributes} == {"k": "v"}


def test_exporter_choice_and_arguments(run_python):
    lines = run_child(run_python, """
        from opentelemetry.exporter.otlp.proto.grpc.trace_exporter import OTLPSpanExporter
        from opentelemetry.exporter.otlp.proto.http.trace_exporter import (
            OTLPSpanExporter as HTTPExporter)

        class Grpc(OTLPSpanExporter):
            def __init__(self, **kwargs):
                print("grpc", sorted(kwargs.items()))
                super().__init__(**kwargs)

        class Http(HTTPExporter):
            def __init__(self, **kwargs):
                print("http", sorted(kwargs.items()))
                super().__init__(**kwargs)

        init.OTLPSpanExporter, init.OTLPHTTPSpanExporter = Grpc, Http
        for use_grpc in (True, 1, False, None, 0):
            init.init_otel_with_external_exporter(OpenTelemetryConfig(
                endpoint="127.0.0.1:4317", use_grpc=use_grpc, use_httpx=False,
                use_requests=False))
        exporters = [p._batch_processor._exporter
                     for p in OpenTelemetryConfig.provider._active_span_processor._span_processors]
        print([type(e).__name__ for e in exporters])
        print(isinstance(exporters[0], OTLPSpanExporter), exporters[0]._endpoint)
    """)
    grpc = "grpc [('endpoint', '127.0.0.1:4317'), ('headers', None)]"
    http = "http [('endpoint', '127.0.0.1:4317'), ('headers', None)]"
    assert lines == [grpc, grpc, http, http, http,
                     "['Grpc', 'Grpc', 'Http', 'Http', 'Http']", "True 127.0.0.1:4317"]


# ------------------------------------------------------------------ Sentry and instrumentors


def test_sentry_setup_with_defaults(run_python):
    lines = run_child(run_python, """
        from opentelemetry.instrumentation.httpx import HTTPXClientInstrumentor
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from opentelemetry.instrumentation.requests import RequestsInstrumentor

        init.init_otel_sentry(OpenTelemetryConfig())
        print(processors(), type(get_global_textmap()).__name__)
        print(trace.get_tracer_provider() is OpenTelemetryConfig.provider)
        print(HTTPXClientInstrumentor().is_instrumented_by_opentelemetry,
              RequestsInstrumentor().is_instrumented_by_opentelemetry,
              LangchainInstrumentor().is_instrumented_by_opentelemetry)
    """)
    assert lines == ["['SentrySpanProcessor'] SentryPropagator", "True", "True True False"]


def test_sentry_setup_without_distributed_tracing_keeps_the_propagator(run_python):
    lines = run_child(run_python, """
        before = get_global_textmap()
        init.init_otel_sentry(OpenTelemetryConfig(disable_sentry_distributed_tracing=True,
                                                  use_httpx=False, use_requests=False))
        print(get_global_textmap() is before)
        init.init_otel_sentry(OpenTelemetryConfig(use_httpx=False, use_requests=False,
                                                  disable_sentry_distributed_tracing=[]))
        print(processors(), get_global_textmap() is before)
    """)
    assert lines == ["True", "['SentrySpanProcessor', 'SentrySpanProcessor'] False"]


def test_fastapi_and_langchain_instrumentation(run_python):
    lines = run_child(run_python, """
        from fastapi import FastAPI
        from opentelemetry.instrumentation.langchain import LangchainInstrumentor
        from vemo_core.telemetry.opentelemetry.initializer import FastAPIConfig

        app = FastAPI()
        init.init_otel_sentry(OpenTelemetryConfig(
            fastapi_config=FastAPIConfig(app), use_langchain=True, use_httpx=False,
            use_requests=False))
        print(getattr(app, "_is_instrumented_by_opentelemetry", False),
              LangchainInstrumentor().is_instrumented_by_opentelemetry)
    """)
    assert lines == ["True True"]
