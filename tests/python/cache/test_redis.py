"""vemo_core.cache.redis: the cache contract on a real Redis server."""

import inspect
import json
from concurrent.futures import ThreadPoolExecutor

import pydantic
import pytest
import redis
from redis.connection import Connection, SSLConnection

import services
import vemo_core.cache.redis as redis_module
from vemo_core.cache import CacheService, RedisCacheService

REDIS_VARS = ("REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD", "REDIS_TLS_ENABLED")


@pytest.fixture(autouse=True)
def clean_environment(monkeypatch):
    for name in REDIS_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def service(redis_db):
    return RedisCacheService(host=redis_db.host, port=redis_db.port, db=redis_db.db)


def pool_of(service):
    return service.client.connection_pool


class Token(pydantic.BaseModel):
    revoked: bool
    expires_at: int


# ------------------------------------------------------------------------------ commands


def test_set_then_get_returns_text(service, redis_client):
    assert service.set("k", '{"a": 1}') is None
    value = service.get("k")
    # decode_responses must reach the pool, or replies come back as bytes.
    assert type(value) is str and value == '{"a": 1}'
    assert redis_client.get("k") == '{"a": 1}'
    assert pool_of(service).connection_kwargs["decode_responses"] is True


def test_values_round_trip_unchanged(service):
    for value in ["", "ünïcødé ✓", "x" * 100_000, "line\nbreak\x00nul"]:
        service.set("k", value)
        assert service.get("k") == value  # an empty text is a value, not a miss


def test_set_with_ttl_expires_and_set_without_ttl_clears_the_expiry(service, redis_client):
    service.set("k", "v", ttl=1)
    assert 0 < redis_client.pttl("k") <= 1000  # seconds, not milliseconds
    service.set("k", "v", ttl=100)
    assert 0 < redis_client.ttl("k") <= 100
    service.set("k", "w")
    assert redis_client.ttl("k") == -1
    assert service.get("k") == "w"


@pytest.mark.parametrize("ttl", [0, -5])
def test_a_refused_expiry_reaches_the_caller(service, ttl):
    with pytest.raises(redis.ResponseError):
        service.set("k", "v", ttl=ttl)
    assert service.get("k") is None


def test_missing_key_is_none_and_clazz_is_not_called(service):
    calls = []

    def clazz(**kwargs):
        calls.append(kwargs)

    assert service.get("missing") is None
    assert service.get("missing", clazz) is None
    assert calls == []


def test_get_with_clazz_validates_into_a_model(service):
    service.set("t", json.dumps({"revoked": False, "expires_at": 1700000000}))
    token = service.get("t", clazz=Token)
    assert token == Token(revoked=False, expires_at=1700000000)
    # Without clazz the JSON text comes back as stored.
    assert service.get("t") == json.dumps({"revoked": False, "expires_at": 1700000000})
    # Members become keyword arguments: the model's own rules apply to them.
    service.set("t", '{"revoked": "true", "expires_at": "5", "unknown": 1}')
    assert service.get("t", Token) == Token(revoked=True, expires_at=5)


def test_get_with_a_class_taking_no_arguments_and_an_empty_object(service):
    class Empty:
        pass

    service.set("e", "{}")
    assert type(service.get("e", Empty)) is Empty


@pytest.mark.parametrize(
    ("stored", "error", "match"),
    [
        ("not json", json.JSONDecodeError, "Expecting value"),
        ("[1, 2]", TypeError, r"Token\(\) argument after \*\* must be a mapping, not list"),
        ('"text"', TypeError, "must be a mapping, not str"),
        ('{"revoked": "maybe", "expires_at": 1}', pydantic.ValidationError, "revoked"),
    ],
)
def test_get_with_clazz_errors_propagate_and_keep_the_entry(service, stored, error, match):
    service.set("t", stored)
    with pytest.raises(error, match=match):
        service.get("t", Token)
    assert service.get("t") == stored


def test_a_clazz_refusing_members_raises_its_own_error(service):
    class Strict:
        def __init__(self, a):
            self.a = a

    service.set("s", '{"b": 1}')
    with pytest.raises(TypeError, match="unexpected keyword argument 'b'"):
        service.get("s", Strict)
    service.set("s", '{"a": [1]}')
    assert service.get("s", Strict).a == [1]


def test_delete_removes_and_ignores_missing_keys(service, redis_client):
    service.set("k", "v")
    assert service.delete("k") is None
    assert redis_client.exists("k") == 0
    assert service.get("k") is None
    assert service.delete("k") is None
    assert service.delete("never-there") is None


def test_uses_its_own_database(redis_server, redis_db, redis_client):
    other = (redis_db.db + 1) % 16
    service = RedisCacheService(host=redis_server[0], port=redis_server[1], db=other)
    raw = redis.Redis(host=redis_server[0], port=redis_server[1], db=other)
    try:
        raw.delete("dbk")
        service.set("dbk", "v")
        assert raw.get("dbk") == b"v"
        assert redis_client.get("dbk") is None
    finally:
        raw.delete("dbk")
        raw.close()


def test_one_service_serves_many_threads(service):
    def work(i):
        key = CacheService.build_key("thread", i)
        service.set(key, str(i), ttl=60)
        value = service.get(key)
        service.delete(key)
        return value

    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(work, range(200))) == [str(i) for i in range(200)]


# -------------------------------------------------------------------------- construction


@pytest.mark.parametrize(
    ("kwargs", "env"),
    [
        ({}, {}),
        ({"host": "h"}, {}),
        ({"port": 6379}, {}),
        ({}, {"REDIS_HOST": "h"}),
        ({}, {"REDIS_PORT": "6379"}),
        ({"host": "", "port": 0}, {"REDIS_HOST": "", "REDIS_PORT": ""}),
    ],
)
def test_missing_host_or_port_raises_redis_error(monkeypatch, kwargs, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(redis.RedisError) as info:
        RedisCacheService(**kwargs)
    assert str(info.value) == "Redis Connection requires at least a host and a port"
    assert type(info.value) is redis.RedisError


def test_construction_opens_no_connection_and_a_closed_port_fails_on_first_command():
    port = services.free_port()
    service = RedisCacheService(host="127.0.0.1", port=port)
    with pytest.raises(redis.ConnectionError):
        service.get("k")


def test_environment_fallbacks_reach_the_pool_as_text(monkeypatch):
    for name, value in [("REDIS_HOST", "envhost"), ("REDIS_PORT", "6390"), ("REDIS_DB", "2"),
                        ("REDIS_PASSWORD", "pw")]:
        monkeypatch.setenv(name, value)
    # A false argument counts as absent.
    service = RedisCacheService(host="", port=0, password="")
    kwargs = pool_of(service).connection_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["db"], kwargs["password"]) == (
        "envhost", "6390", "2", "pw")


def test_environment_port_works_against_the_server(monkeypatch, redis_db, redis_client):
    monkeypatch.setenv("REDIS_HOST", redis_db.host)
    monkeypatch.setenv("REDIS_PORT", str(redis_db.port))
    if redis_db.db:
        monkeypatch.setenv("REDIS_DB", str(redis_db.db))
    service = RedisCacheService()
    service.set("envk", "v")
    assert redis_client.get("envk") == "v"


@pytest.mark.parametrize(
    ("db", "env_db", "expected"),
    [(0, None, None), (0, "7", "7"), (3, "7", 3), (3, None, 3)],
)
def test_database_number(monkeypatch, db, env_db, expected):
    if env_db is not None:
        monkeypatch.setenv("REDIS_DB", env_db)
    service = RedisCacheService(host="h", port=1, db=db)
    assert pool_of(service).connection_kwargs["db"] == expected


def test_arguments_win_over_the_environment(monkeypatch):
    for name, value in [("REDIS_HOST", "envhost"), ("REDIS_PORT", "9"), ("REDIS_PASSWORD", "e")]:
        monkeypatch.setenv(name, value)
    kwargs = pool_of(RedisCacheService(host="h", port=1, password="p")).connection_kwargs
    assert (kwargs["host"], kwargs["port"], kwargs["password"]) == ("h", 1, "p")


@pytest.mark.parametrize(
    ("tls_enabled", "env", "connection_class"),
    [
        (None, "true", SSLConnection),
        (None, "TRUE", SSLConnection),
        (None, "True", SSLConnection),
        (None, "1", Connection),
        (None, "yes", Connection),
        (None, "on", Connection),
        (None, " true", Connection),
        (None, None, Connection),
        (False, "true", Connection),
        (True, None, SSLConnection),
        (1, None, SSLConnection),
        ("", "true", Connection),
    ],
)
def test_tls_selects_the_ssl_connection_class(monkeypatch, tls_enabled, env, connection_class):
    if env is not None:
        monkeypatch.setenv("REDIS_TLS_ENABLED", env)
    service = RedisCacheService(host="h", port=1, tls_enabled=tls_enabled)
    assert pool_of(service).connection_class is connection_class


def test_pool_gets_exactly_the_resolved_settings(monkeypatch):
    seen = []

    class RecordingPool(redis.ConnectionPool):
        def __init__(self, **kwargs):
            seen.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(redis_module, "ConnectionPool", RecordingPool)
    service = RedisCacheService(host="h", port=1, password="p", tls_enabled=True)
    assert seen == [{"host": "h", "port": 1, "db": None, "password": "p",
                     "connection_class": SSLConnection, "decode_responses": True}]
    assert type(pool_of(service)) is RecordingPool
    assert vars(service) == {"client": service.client}
    assert type(service.client) is redis.Redis


def test_every_service_has_its_own_pool():
    a = RedisCacheService(host="h", port=1)
    b = RedisCacheService(host="h", port=1)
    assert pool_of(a) is not pool_of(b)


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        RedisCacheService("h", 1)


def test_class_and_module_shape():
    assert RedisCacheService.__bases__ == (CacheService,)
    assert type(RedisCacheService) is type
    assert RedisCacheService.__doc__ == "Redis Cache Interface."
    assert [n for n in vars(RedisCacheService) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "set", "get", "delete"]
    assert not hasattr(redis_module, "__all__")
    assert (redis_module.ConnectionPool, redis_module.Redis, redis_module.RedisError,
            redis_module.Connection, redis_module.SSLConnection) == (
        redis.ConnectionPool, redis.Redis, redis.RedisError, Connection, SSLConnection)
    assert redis_module.T is not None and redis_module.T.__name__ == "T"
    sig = inspect.signature(RedisCacheService.__init__)
    assert str(sig) == ("(self, *, host: str | None = None, port: int | None = None, "
                        "db: int = 0, password: str | None = None, "
                        "tls_enabled: bool | None = None)")
    assert str(inspect.signature(RedisCacheService.set)) == (
        "(self, key: str, value: str, ttl: int | None = None) -> None")
    assert str(inspect.signature(RedisCacheService.delete)) == "(self, key: str) -> None"


class Reshaped(dict):
    """A mapping whose own iteration and item access differ from its storage."""

    def __iter__(self):
        return iter(["revoked", "expires_at"])

    def keys(self):
        return ["revoked", "expires_at"]

    def __getitem__(self, key):
        return {"revoked": True, "expires_at": 7}[key]


@pytest.mark.parametrize("decoded", [Reshaped(junk=1), Reshaped(revoked=False, expires_at=1)])
def test_a_dict_subclass_is_unpacked_as_the_interpreter_unpacks_it(service, monkeypatch, decoded):
    monkeypatch.setattr(redis_module, "json", type("Json", (), {"loads": staticmethod(lambda s: decoded)}))
    service.set("t", "{}")
    assert service.get("t", Token) == Token(**decoded) == Token(revoked=True, expires_at=7)
