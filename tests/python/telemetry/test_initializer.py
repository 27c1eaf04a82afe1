"""vemo_core.telemetry.initializer: TelemetryConfig and the either-or choice of
init_telemetry."""

from __future__ import annotations

import textwrap

import pytest

import vemo_core.telemetry.initializer as telemetry_initializer
from vemo_core.telemetry import (
    OpenTelemetryConfig,
    SentryConfig,
    TelemetryConfig,
    init_telemetry,
)


@pytest.fixture
def calls(monkeypatch):
    recorded = []
    for name in ("init_sentry", "init_otel_with_external_exporter"):
        monkeypatch.setattr(telemetry_initializer, name,
                            lambda *args, _name=name, **kwargs: recorded.append(
                                (_name, args, kwargs)))
    return recorded


def test_config_stores_its_arguments():
    sentry, otel = SentryConfig(), OpenTelemetryConfig()
    config = TelemetryConfig(sentry, otel)
    assert config.sentry_config is sentry and config.otel_config is otel
    assert vars(TelemetryConfig()) == {"sentry_config": None, "otel_config": None}
    assert TelemetryConfig.__doc__ == "Configuration class for telemetry config."


def test_nothing_configured_does_nothing(calls):
    assert init_telemetry(TelemetryConfig()) is None
    assert calls == []


def test_sentry_wins_over_opentelemetry(calls):
    sentry, otel = SentryConfig(), OpenTelemetryConfig(endpoint="http://c")
    init_telemetry(TelemetryConfig(sentry_config=sentry, otel_config=otel))
    assert calls == [("init_sentry", (sentry,), {})]


def test_opentelemetry_alone(calls):
    otel = OpenTelemetryConfig(endpoint="http://c")
    init_telemetry(TelemetryConfig(otel_config=otel))
    assert calls == [("init_otel_with_external_exporter", (otel,), {})]


def test_missing_endpoint_reaches_the_host(monkeypatch):
    monkeypatch.setattr(OpenTelemetryConfig, "provider", None)
    with pytest.raises(ValueError, match="^Endpoint must be set before initializing "
                                         "OpenTelemetry.$"):
        init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig()))
    assert OpenTelemetryConfig.provider is None


def test_opentelemetry_entry_in_a_fresh_process(run_python, serve):
    collector = serve()
    code = textwrap.dedent(f"""
        from opentelemetry import trace
        from vemo_core.telemetry import OpenTelemetryConfig, TelemetryConfig, init_telemetry

        init_telemetry(TelemetryConfig(otel_config=OpenTelemetryConfig(
            endpoint="{collector.url}/v1/traces", use_grpc=False, use_httpx=False,
            use_requests=False)))
        with trace.get_tracer("host").start_as_current_span("work"):
            pass
        OpenTelemetryConfig.provider.force_flush()
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert [r.path for r in collector.received if r.method == "POST"] == ["/v1/traces"]
