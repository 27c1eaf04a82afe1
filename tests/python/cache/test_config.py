"""vemo_core.cache.config: the process-wide Redis settings."""

import inspect
import textwrap

import pytest

from vemo_core.cache.config import CacheSettings

REDIS_VARS = ("REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD", "REDIS_TLS_ENABLED")


@pytest.fixture(autouse=True)
def fresh_settings(monkeypatch):
    """Each test starts with no settings instance and no REDIS_* variables.

    Clearing the class attribute `_instance` is the test-only way back to a
    process that has never built the settings; monkeypatch puts the old value
    back afterwards.
    """
    monkeypatch.setattr(CacheSettings, "_instance", None)
    for name in REDIS_VARS:
        monkeypatch.delenv(name, raising=False)


def fields(settings):
    return (settings.redis_host, settings.redis_port, settings.redis_db,
            settings.redis_password, settings.redis_tls_enabled)


def test_arguments_alone_with_defaults_for_the_rest():
    settings = CacheSettings(redis_host="h", redis_port=6379)
    assert fields(settings) == ("h", 6379, 0, None, False)
    assert settings.redis_tls_enabled is False
    assert settings._CacheSettings__initialized is True
    assert CacheSettings._instance is settings


def test_environment_alone(monkeypatch):
    monkeypatch.setenv("REDIS_HOST", "cache.local")
    monkeypatch.setenv("REDIS_PORT", "6380")
    monkeypatch.setenv("REDIS_DB", "3")
    monkeypatch.setenv("REDIS_PASSWORD", "pw")
    monkeypatch.setenv("REDIS_TLS_ENABLED", "true")
    settings = CacheSettings()
    assert fields(settings) == ("cache.local", 6380, 3, "pw", True)
    assert type(settings.redis_port) is int and type(settings.redis_db) is int


@pytest.mark.parametrize(
    ("kwargs", "env", "expected"),
    [
        # An argument wins over the variable.
        ({"redis_host": "arg", "redis_port": 1, "redis_db": 2, "redis_password": "a"},
         {"REDIS_HOST": "env", "REDIS_PORT": "9", "REDIS_DB": "8", "REDIS_PASSWORD": "e"},
         ("arg", 1, 2, "a", False)),
        # A false argument (empty text, 0) counts as absent.
        ({"redis_host": "", "redis_port": 0, "redis_db": 0, "redis_password": ""},
         {"REDIS_HOST": "env", "REDIS_PORT": "9", "REDIS_DB": "3", "REDIS_PASSWORD": "e"},
         ("env", 9, 3, "e", False)),
        # Arguments are stored as passed, unconverted.
        ({"redis_host": "h", "redis_port": "6379", "redis_db": "5"}, {}, ("h", "6379", "5", None, False)),
        # A password variable set to empty text is kept as empty text; an empty REDIS_DB is 0.
        ({"redis_host": "h", "redis_port": 1}, {"REDIS_PASSWORD": "", "REDIS_DB": ""},
         ("h", 1, 0, "", False)),
    ],
)
def test_argument_then_environment_then_default(monkeypatch, kwargs, env, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert fields(CacheSettings(**kwargs)) == expected


@pytest.mark.parametrize(
    ("kwargs", "env", "error"),
    [
        ({"redis_port": 1}, {}, "redis_host must be provided via param or REDIS_HOST env var"),
        ({"redis_host": "", "redis_port": 1}, {"REDIS_HOST": ""},
         "redis_host must be provided via param or REDIS_HOST env var"),
        ({"redis_host": "h"}, {}, "redis_port must be provided via param or REDIS_PORT env var"),
        ({"redis_host": "h", "redis_port": 0}, {"REDIS_PORT": "0"},
         "redis_port must be provided via param or REDIS_PORT env var"),
        ({"redis_host": "h"}, {"REDIS_PORT": ""},
         "redis_port must be provided via param or REDIS_PORT env var"),
        # REDIS_PORT is converted before the host is checked.
        ({}, {"REDIS_PORT": "abc"}, "invalid literal for int() with base 10: 'abc'"),
        ({"redis_host": "h", "redis_port": 1}, {"REDIS_DB": "x"},
         "invalid literal for int() with base 10: 'x'"),
    ],
)
def test_missing_or_bad_values_raise_value_error(monkeypatch, kwargs, env, error):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(ValueError) as info:
        CacheSettings(**kwargs)
    assert str(info.value) == error
    assert CacheSettings._instance._CacheSettings__initialized is False


@pytest.mark.parametrize(
    ("text", "expected"),
    [("true", True), ("TRUE", True), ("True", True), ("1", True), ("yes", True), ("On", True),
     ("false", False), ("FALSE", False), ("0", False), ("no", False), ("off", False), ("", False)],
)
def test_tls_variable_is_read_as_a_boolean(monkeypatch, text, expected):
    # "false" and "0" once turned TLS on, since any non-empty text counted as true.
    monkeypatch.setenv("REDIS_TLS_ENABLED", text)
    assert CacheSettings(redis_host="h", redis_port=1).redis_tls_enabled is expected


def test_tls_unset_is_false():
    assert CacheSettings(redis_host="h", redis_port=1).redis_tls_enabled is False


@pytest.mark.parametrize("text", ["ture", " true", "enabled", "2", "s3cr3t-value", "tru\udcff"])
def test_unrecognised_tls_text_is_refused_without_echoing_it(monkeypatch, text):
    monkeypatch.setenv("REDIS_TLS_ENABLED", text)
    with pytest.raises(ValueError) as info:
        CacheSettings(redis_host="h", redis_port=1)
    # The message names the variable and the accepted words, never the value.
    assert str(info.value) == (
        "REDIS_TLS_ENABLED must be one of true, false, 1, 0, yes, no, on, off (in any case)")
    # The failed construction leaves the next one to read everything again.
    monkeypatch.setenv("REDIS_TLS_ENABLED", "off")
    settings = CacheSettings(redis_host="h2", redis_port=2)
    assert fields(settings) == ("h2", 2, 0, None, False)


@pytest.mark.parametrize(
    ("argument", "env", "expected"),
    [(False, "true", False), (True, None, True), (True, "false", True), (False, "garbage", False)],
)
def test_tls_argument_is_taken_as_given(monkeypatch, argument, env, expected):
    if env is not None:
        monkeypatch.setenv("REDIS_TLS_ENABLED", env)
    settings = CacheSettings(redis_host="h", redis_port=1, redis_tls_enabled=argument)
    assert settings.redis_tls_enabled is expected


def test_first_success_fixes_the_values(monkeypatch):
    first = CacheSettings(redis_host="h", redis_port=1, redis_password="p")
    monkeypatch.setenv("REDIS_HOST", "other")
    monkeypatch.setenv("REDIS_TLS_ENABLED", "not even a boolean")
    second = CacheSettings(redis_host="x", redis_port=2, redis_db=4, redis_tls_enabled=True)
    assert second is first
    assert fields(second) == ("h", 1, 0, "p", False)
    assert CacheSettings() is first


def test_failure_then_success_completes_the_same_object(monkeypatch):
    with pytest.raises(ValueError, match="redis_port"):
        CacheSettings(redis_host="h")
    pending = CacheSettings._instance
    # The failed run left what it had already set.
    assert pending.redis_host == "h" and pending.redis_port == 0
    assert pending._CacheSettings__initialized is False

    monkeypatch.setenv("REDIS_PORT", "7000")
    settings = CacheSettings(redis_host="h2")
    assert settings is pending
    assert fields(settings) == ("h2", 7000, 0, None, False)
    assert settings._CacheSettings__initialized is True


def test_arguments_are_checked_on_every_construction():
    settings = CacheSettings(redis_host="h", redis_port=1)
    with pytest.raises(TypeError):
        CacheSettings(redis_hots="h")
    with pytest.raises(TypeError):
        CacheSettings("h")
    assert CacheSettings._instance is settings


def test_class_shape():
    assert CacheSettings.__bases__ == (object,)
    assert CacheSettings.__doc__ == "Cache Configuration Settings."
    assert CacheSettings.__annotations__ == {
        "redis_host": str, "redis_port": int, "redis_db": int,
        "redis_password": str | None, "redis_tls_enabled": bool}
    assert (CacheSettings.redis_db, CacheSettings.redis_password,
            CacheSettings.redis_tls_enabled) == (0, None, False)
    assert not hasattr(CacheSettings, "redis_host")
    assert CacheSettings._CacheSettings__initialized is False
    params = inspect.signature(CacheSettings.__init__).parameters
    assert list(params) == ["self", "redis_host", "redis_port", "redis_db", "redis_password",
                            "redis_tls_enabled"]
    assert all(p.kind is p.KEYWORD_ONLY and p.default is None for p in list(params.values())[1:])


def test_singleton_in_a_fresh_interpreter(run_python):
    code = textwrap.dedent("""
        import os
        from vemo_core.cache.config import CacheSettings
        assert CacheSettings._instance is None
        first = CacheSettings()
        os.environ["REDIS_HOST"] = "changed"
        second = CacheSettings(redis_port=1)
        assert second is first is CacheSettings._instance
        print(first.redis_host, first.redis_port, first.redis_db, first.redis_tls_enabled)
    """)
    env = {name: None for name in REDIS_VARS}
    env.update(REDIS_HOST="envhost", REDIS_PORT="6390", REDIS_TLS_ENABLED="false")
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["envhost", "6390", "0", "False"]
