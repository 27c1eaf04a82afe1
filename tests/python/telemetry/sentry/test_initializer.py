"""vemo_core.telemetry.sentry.initializer: SentryConfig and init_sentry. The options are
checked on a recording stand-in for sentry_sdk; real events go to a local endpoint in a
fresh interpreter."""

from __future__ import annotations

import gzip
import json
import textwrap
import types

import pytest

import vemo_core.telemetry.sentry.initializer as sentry_initializer
from vemo_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig
from vemo_core.telemetry.sentry.initializer import SentryConfig, init_sentry

NAMED = ["dsn", "environment", "release", "profiles_sample_rate", "send_default_pii",
         "traces_sampler", "open_telemetry_config"]
DEFAULT_OPTIONS = {"dsn": None, "environment": None, "release": None, "traces_sampler": None,
                   "send_default_pii": None, "profiles_sample_rate": None}


@pytest.fixture
def calls(monkeypatch):
    """What init_sentry hands to sentry_sdk.init and to init_otel_sentry, in order."""
    recorded = []
    monkeypatch.setattr(sentry_initializer, "sentry_sdk", types.SimpleNamespace(
        init=lambda *args, **kwargs: recorded.append(("sentry_sdk.init", args, kwargs))))
    monkeypatch.setattr(sentry_initializer, "init_otel_sentry",
                        lambda *args, **kwargs: recorded.append(("init_otel_sentry", args,
                                                                 kwargs)))
    return recorded


def test_config_stores_its_arguments():
    config = SentryConfig("dsn", "env", "1.0", 0.5, True, len, None, debug=True,
                          additional_options=1)
    assert [getattr(config, name) for name in NAMED] == ["dsn", "env", "1.0", 0.5, True, len,
                                                         None]
    assert config.additional_options == {"debug": True, "additional_options": 1}
    assert SentryConfig().additional_options == {}
    assert SentryConfig.__doc__ == "Configuration object for Sentry initialization."


@pytest.mark.parametrize("config", [None, SentryConfig()])
def test_defaults(calls, config):
    assert (init_sentry() if config is None else init_sentry(config)) is None
    assert calls == [("sentry_sdk.init", (), DEFAULT_OPTIONS)]
    assert list(calls[0][2]) == list(DEFAULT_OPTIONS)


def test_named_options_and_extras(calls):
    init_sentry(SentryConfig(dsn="http://k@h/1", environment="prod", debug=True))
    assert calls == [("sentry_sdk.init", (),
                      {**DEFAULT_OPTIONS, "dsn": "http://k@h/1", "environment": "prod",
                       "debug": True})]


def test_opentelemetry_is_set_up_first(calls):
    otel = OpenTelemetryConfig()
    init_sentry(SentryConfig(open_telemetry_config=otel))
    assert calls == [("init_otel_sentry", (otel,), {}),
                     ("sentry_sdk.init", (), {**DEFAULT_OPTIONS, "instrumenter": "otel"})]


def test_extras_win_over_instrumenter(calls):
    otel = OpenTelemetryConfig()
    init_sentry(SentryConfig(open_telemetry_config=otel, instrumenter="sentry"))
    assert calls[0] == ("init_otel_sentry", (otel,), {})
    assert calls[1][2]["instrumenter"] == "sentry"


def test_failing_opentelemetry_setup_leaves_sentry_alone(calls, monkeypatch):
    def fail(config):
        raise RuntimeError("no provider")

    monkeypatch.setattr(sentry_initializer, "init_otel_sentry", fail)
    with pytest.raises(RuntimeError, match="no provider"):
        init_sentry(SentryConfig(open_telemetry_config=OpenTelemetryConfig()))
    assert calls == []


def decode_envelope(body: bytes, encoding: str | None) -> list[dict]:
    if encoding == "gzip":
        body = gzip.decompress(body)
    items = []
    for line in body.splitlines():
        try:
            items.append(json.loads(line))
        except ValueError:
            pass
    return items


@pytest.mark.parametrize("with_otel", [False, True])
def test_events_reach_a_local_sentry_endpoint(run_python, serve, with_otel):
    endpoint = serve()
    otel = "OpenTelemetryConfig(use_httpx=False, use_requests=False)" if with_otel else "None"
    code = textwrap.dedent(f"""
        import sentry_sdk
        from opentelemetry import trace
        from vemo_core.telemetry import SentryConfig, TelemetryConfig, init_telemetry
        from vemo_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig

        init_telemetry(TelemetryConfig(sentry_config=SentryConfig(
            dsn="http://public@127.0.0.1:{endpoint.port}/1", environment="test",
            release="1.2.3", open_telemetry_config={otel})))
        sentry_sdk.capture_message("hello from the host")
        sentry_sdk.flush(timeout=5)
        print(sentry_sdk.get_client().options["instrumenter"],
              trace.get_tracer_provider() is OpenTelemetryConfig.provider)
    """)
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == (["otel", "True"] if with_otel else ["sentry", "False"])
    posts = [r for r in endpoint.received if r.method == "POST"]
    assert posts and posts[0].path == "/api/1/envelope/"
    events = [item for post in posts
              for item in decode_envelope(post.body, post.headers.get("Content-Encoding"))
              if item.get("message") == "hello from the host"]
    assert len(events) == 1
    assert (events[0]["environment"], events[0]["release"]) == ("test", "1.2.3")
