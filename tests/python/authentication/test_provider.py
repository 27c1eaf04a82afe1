"""vemo_core.authentication.provider: init_auth_services builds, wires and publishes the
authentication services."""

from __future__ import annotations

import inspect
import textwrap
from types import SimpleNamespace

import pytest

import vemo_core.authentication.provider as provider
import vemo_core.authentication.service as published
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.cache.config import CacheSettings

from .conftest import forget_settings

SERVICE_NAMES = (
    "create_client_service", "client_aware_service", "verify_client_service",
    "create_user_service", "get_user_service", "authenticate_user_service",
    "create_token_service", "verify_token_service", "revoke_token_service",
    "third_party_integration_service",
)

# The provider's imports, in order: (module, name).
IMPORTS = (
    ("vemo_core.authentication.client.repository.sqlalchemy.repository", "SqlAlchemyClientRepository"),
    ("vemo_core.authentication.client.service.client_aware_service", "ClientAwareService"),
    ("vemo_core.authentication.client.service.create_client_service", "CreateClientService"),
    ("vemo_core.authentication.client.service.verify_client_service", "VerifyClientService"),
    ("vemo_core.authentication.config", "AuthenticationDbSettings"),
    ("vemo_core.authentication.database", "SQLAlchemySQLDataStore"),
    ("vemo_core.authentication.database", "initialize_authentication_db"),
    ("vemo_core.authentication.plugin.repository.sqlalchemy.repository",
     "SqlAlchemyThirdPartyIntegrationRepository"),
    ("vemo_core.authentication.plugin.service.third_party_integration_service",
     "ThirdPartyIntegrationService"),
    ("vemo_core.authentication.service", "set_services"),
    ("vemo_core.authentication.token.repository.sqlalchemy.repository", "SqlAlchemyTokenRepository"),
    ("vemo_core.authentication.token.service.create_token_service", "CreateTokenService"),
    ("vemo_core.authentication.token.service.revoke_token_service", "RevokeTokenService"),
    ("vemo_core.authentication.token.service.verify_token_service", "VerifyTokenService"),
    ("vemo_core.authentication.user.repository.sqlalchemy.repository", "SqlAlchemyUserRepository"),
    ("vemo_core.authentication.user.service.authentication_service", "AuthenticateUserService"),
    ("vemo_core.authentication.user.service.create_user_service", "CreateUserService"),
    ("vemo_core.authentication.user.service.get_user_service", "GetUserService"),
    ("vemo_core.cache.config", "CacheSettings"),
    ("vemo_core.cache.redis", "RedisCacheService"),
)

SIGNING_KEY = "provider-test-signing-key-0123456789abcdef"
ENCRYPTION_ENV = {
    "VEMO_AUTH_ENCRYPTION_PASSWORD": "OBZG65TJMRSXELLUMVZXILLQMFZXG53POJSC2MBRGIZTINJWG44DS===",
    "VEMO_AUTH_ENCRYPTION_SALT": "OBZG65TJMRSXELLTMFWHILJRGY======",
}


@pytest.fixture
def restore_published():
    saved = {name: getattr(published, name) for name in (*SERVICE_NAMES, "_initialized")}
    yield
    for name, value in saved.items():
        setattr(published, name, value)


# ------------------------------------------------------------------------ module shape


def test_module_namespace_and_function():
    assert provider.__doc__ == ("Authentication Provider.\n\n"
                                "This module provides factory functions for creating "
                                "authentication services.")
    own = [k for k in vars(provider) if not k.startswith("__")]
    assert own == [name for _, name in IMPORTS] + ["init_auth_services"]
    import importlib

    for module, name in IMPORTS:
        assert getattr(provider, name) is getattr(importlib.import_module(module), name), name

    function = provider.init_auth_services
    signature = inspect.signature(function)
    assert list(signature.parameters) == ["settings", "cache_settings"]
    for parameter in signature.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty
    assert function.__annotations__ == {"settings": AuthenticationDbSettings,
                                        "cache_settings": CacheSettings}
    assert function.__module__ == "vemo_core.authentication.provider"
    doc = function.__doc__
    assert doc.startswith("Initialize authentication services using the provided settings.")
    assert "Args:" in doc and "settings:" in doc and "cache_settings:" in doc
    assert "Returns:\n    None" in doc


# ------------------------------------------------- the wiring, on recording stand-ins


class Reads:
    """Settings stand-in that records which attributes are read, in order."""

    def __init__(self, log, **values):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_values", values)

    def __getattr__(self, name):
        self._log.append(("read", name))
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None


@pytest.fixture
def recorded(monkeypatch):
    """Replaces every callable the provider uses with a recorder; returns the call log."""
    log: list = []

    def recorder(name):
        def call(*args, **kwargs):
            made = SimpleNamespace(made_by=name, args=args, kwargs=kwargs)
            log.append((name, args, kwargs, made))
            return None if name in ("initialize_authentication_db", "set_services") else made

        return call

    for _, name in IMPORTS:
        if name not in ("AuthenticationDbSettings", "CacheSettings"):
            monkeypatch.setattr(provider, name, recorder(name))
    return log


def call_with_stand_ins(log):
    settings = Reads(log, database_authentication_url="postgresql+psycopg://db/auth",
                     auth_secret_key="never read")
    cache_settings = Reads(log, redis_host="cache", redis_port=6380, redis_db=3,
                           redis_password="pw", redis_tls_enabled=True)
    return provider.init_auth_services(settings, cache_settings)


def test_steps_in_order_with_their_arguments(recorded):
    assert call_with_stand_ins(recorded) is None
    steps = [entry[0] if entry[0] != "read" else ("read", entry[1]) for entry in recorded]
    assert steps == [
        ("read", "database_authentication_url"),
        "SQLAlchemySQLDataStore",
        "initialize_authentication_db",
        ("read", "redis_host"), ("read", "redis_port"), ("read", "redis_db"),
        ("read", "redis_password"), ("read", "redis_tls_enabled"),
        "RedisCacheService",
        "SqlAlchemyClientRepository", "SqlAlchemyUserRepository",
        "SqlAlchemyThirdPartyIntegrationRepository", "SqlAlchemyTokenRepository",
        "CreateClientService", "ClientAwareService", "VerifyClientService",
        "ThirdPartyIntegrationService", "CreateTokenService", "VerifyTokenService",
        "RevokeTokenService", "GetUserService", "CreateUserService", "AuthenticateUserService",
        "set_services",
    ]
    made = {entry[0]: entry for entry in recorded if entry[0] != "read"}
    obj = {name: entry[3] for name, entry in made.items()}

    assert made["SQLAlchemySQLDataStore"][1:3] == ((), {"engine_or_url": "postgresql+psycopg://db/auth"})
    data_store = obj["SQLAlchemySQLDataStore"]
    assert made["initialize_authentication_db"][1] == (data_store,)
    assert made["RedisCacheService"][1:3] == ((), {
        "host": "cache", "port": 6380, "db": 3, "password": "pw", "tls_enabled": True})
    assert list(made["RedisCacheService"][2]) == ["host", "port", "db", "password", "tls_enabled"]
    cache = obj["RedisCacheService"]

    for repository in ("SqlAlchemyClientRepository", "SqlAlchemyUserRepository",
                       "SqlAlchemyThirdPartyIntegrationRepository", "SqlAlchemyTokenRepository"):
        assert made[repository][1:3] == ((data_store,), {}), repository
    clients = obj["SqlAlchemyClientRepository"]
    tokens = obj["SqlAlchemyTokenRepository"]
    client_aware = obj["ClientAwareService"]
    create_token = obj["CreateTokenService"]
    get_user = obj["GetUserService"]
    expected_args = {
        "CreateClientService": (clients,),
        "ClientAwareService": (clients,),
        "VerifyClientService": (clients,),
        "ThirdPartyIntegrationService": (obj["SqlAlchemyThirdPartyIntegrationRepository"],),
        "CreateTokenService": (cache, tokens),
        "VerifyTokenService": (client_aware, cache, create_token, tokens),
        "RevokeTokenService": (client_aware, cache, tokens),
        "GetUserService": (obj["SqlAlchemyUserRepository"], client_aware,
                           obj["ThirdPartyIntegrationService"]),
        "CreateUserService": (obj["SqlAlchemyUserRepository"], client_aware),
        "AuthenticateUserService": (create_token, get_user),
    }
    for name, args in expected_args.items():
        assert made[name][1:3] == (args, {}), name

    services_dict = made["set_services"][1][0]
    assert made["set_services"][1:3] == ((services_dict,), {})
    assert type(services_dict) is dict
    assert list(services_dict) == [*SERVICE_NAMES, "cache_service"]
    class_of = {
        "create_client_service": "CreateClientService", "client_aware_service": "ClientAwareService",
        "verify_client_service": "VerifyClientService", "create_user_service": "CreateUserService",
        "get_user_service": "GetUserService", "authenticate_user_service": "AuthenticateUserService",
        "create_token_service": "CreateTokenService", "verify_token_service": "VerifyTokenService",
        "revoke_token_service": "RevokeTokenService",
        "third_party_integration_service": "ThirdPartyIntegrationService",
        "cache_service": "RedisCacheService",
    }
    for key, name in class_of.items():
        assert services_dict[key] is obj[name], key


def test_settings_without_the_url_fail_before_anything_is_built(recorded, restore_published):
    published.set_services(dict.fromkeys(SERVICE_NAMES), False)
    with pytest.raises(AttributeError):
        provider.init_auth_services(SimpleNamespace(), SimpleNamespace())
    assert [entry[0] for entry in recorded] == []
    assert published._initialized is False


@pytest.mark.parametrize("missing", ["redis_host", "redis_port", "redis_db", "redis_password",
                                     "redis_tls_enabled"])
def test_cache_settings_without_a_field_fail_after_the_schema_step(recorded, missing):
    fields = dict(redis_host="h", redis_port=1, redis_db=0, redis_password=None,
                  redis_tls_enabled=False)
    del fields[missing]
    with pytest.raises(AttributeError):
        provider.init_auth_services(SimpleNamespace(database_authentication_url="u"),
                                    SimpleNamespace(**fields))
    assert [entry[0] for entry in recorded] == ["SQLAlchemySQLDataStore",
                                                "initialize_authentication_db"]


def test_a_failing_service_publishes_nothing(recorded, monkeypatch):
    def refuse(repository):
        raise ValueError("VEMO_AUTH_ENCRYPTION_PASSWORD and VEMO_AUTH_ENCRYPTION_SALT are required")

    monkeypatch.setattr(provider, "ThirdPartyIntegrationService", refuse)
    with pytest.raises(ValueError, match="VEMO_AUTH_ENCRYPTION_PASSWORD"):
        call_with_stand_ins(recorded)
    names = [entry[0] for entry in recorded if entry[0] != "read"]
    assert names[-1] == "VerifyClientService"
    assert "set_services" not in names


def test_each_collaborator_is_looked_up_when_the_call_runs(recorded, monkeypatch):
    class MyGetUserService:
        def __init__(self, *args):
            self.args = args

    monkeypatch.setattr(provider, "GetUserService", MyGetUserService)
    call_with_stand_ins(recorded)
    services_dict = [entry for entry in recorded if entry[0] == "set_services"][0][1][0]
    assert type(services_dict["get_user_service"]) is MyGetUserService
    assert services_dict["authenticate_user_service"].args[1] is services_dict["get_user_service"]


# ------------------------------------------------------------ on real PostgreSQL and Redis


@pytest.fixture
def real_settings(monkeypatch, database_url, redis_db, encryption_env, restore_published):
    """Process-wide settings for a new, empty database and the test's Redis db.

    The settings singletons are forgotten before and after; the published services are
    restored and the engines that the calls built are disposed afterwards.
    """
    from vemo_core.authentication.database import DatabaseAdapter

    forget_settings(monkeypatch, SIGNING_KEY)
    settings = AuthenticationDbSettings(database_authentication_url=database_url)
    cache_settings = CacheSettings(redis_host=redis_db.host, redis_port=redis_db.port,
                                   redis_db=redis_db.db)
    engine_before = DatabaseAdapter.engine
    engines = []
    original = provider.SQLAlchemySQLDataStore

    def keeping_track(*args, **kwargs):
        data_store = original(*args, **kwargs)
        engines.append(data_store.engine)
        return data_store

    monkeypatch.setattr(provider, "SQLAlchemySQLDataStore", keeping_track)
    yield settings, cache_settings
    for engine in engines:
        engine.dispose()
    if engine_before is not None:
        original(engine_or_url=engine_before)


def schema_version(database_url: str) -> int:
    from sqlalchemy import create_engine, text

    engine = create_engine(database_url)
    try:
        with engine.connect() as connection:
            return connection.execute(text("SELECT version FROM vemo_auth_database_versions")).scalar_one()
    finally:
        engine.dispose()


def published_services() -> dict[str, object]:
    return {name: getattr(published, name) for name in SERVICE_NAMES}


def test_one_call_builds_and_publishes_the_graph(real_settings, database_url):
    from vemo_core.authentication.client.service import (
        ClientAwareService, CreateClientService, VerifyClientService)
    from vemo_core.authentication.database import DatabaseAdapter
    from vemo_core.authentication.plugin.service import ThirdPartyIntegrationService
    from vemo_core.authentication.token.service import (
        CreateTokenService, RevokeTokenService, VerifyTokenService)
    from vemo_core.authentication.user.service import (
        AuthenticateUserService, CreateUserService, GetUserService)
    from vemo_core.cache.redis import RedisCacheService

    settings, cache_settings = real_settings
    assert provider.init_auth_services(settings, cache_settings) is None

    services = published_services()
    classes = dict(zip(SERVICE_NAMES, (
        CreateClientService, ClientAwareService, VerifyClientService, CreateUserService,
        GetUserService, AuthenticateUserService, CreateTokenService, VerifyTokenService,
        RevokeTokenService, ThirdPartyIntegrationService)))
    for name, cls in classes.items():
        assert type(services[name]) is cls, name
    assert published._initialized is True
    assert not hasattr(published, "cache_service")
    assert schema_version(database_url) == 6

    client_aware = services["client_aware_service"]
    for name in ("verify_token_service", "revoke_token_service", "get_user_service",
                 "create_user_service"):
        assert services[name].client_aware_service is client_aware, name
    assert services["verify_client_service"] is not client_aware.verify_client_service
    assert (services["verify_client_service"].client_repository
            is client_aware.client_repository)
    assert services["verify_token_service"].create_token_service is services["create_token_service"]
    assert (services["authenticate_user_service"].create_token_service
            is services["create_token_service"])
    assert services["authenticate_user_service"].user_service is services["get_user_service"]
    assert (services["get_user_service"].third_party_integration_service
            is services["third_party_integration_service"])

    cache = services["create_token_service"].cache_service
    assert type(cache) is RedisCacheService
    assert services["verify_token_service"].cache_service is cache
    assert services["revoke_token_service"].cache_service is cache
    pool = cache.client.connection_pool.connection_kwargs
    # A db of 0 is false, so the service falls back to REDIS_DB, which the fixture unset.
    assert (pool["host"], pool["port"], pool["db"]) == (
        cache_settings.redis_host, cache_settings.redis_port, cache_settings.redis_db or None)

    registry = DatabaseAdapter.db
    repositories = [
        client_aware.client_repository,
        services["get_user_service"].user_repository,
        services["create_user_service"].user_repository,
        services["third_party_integration_service"].third_party_integration_repository,
        services["create_token_service"].token_repository,
        services["verify_token_service"].token_repository,
        services["revoke_token_service"].token_repository,
    ]
    for repository in repositories:
        assert repository.db is registry
    assert services["get_user_service"].user_repository is services["create_user_service"].user_repository
    assert (services["verify_token_service"].token_repository
            is services["create_token_service"].token_repository)
    assert str(DatabaseAdapter.engine.url) == str(
        __import__("sqlalchemy").engine.make_url(database_url))


def test_a_second_call_replaces_every_service(real_settings, database_url):
    from vemo_core.authentication.database import DatabaseAdapter

    settings, cache_settings = real_settings
    provider.init_auth_services(settings, cache_settings)
    first = published_services()
    first_registry = DatabaseAdapter.db
    provider.init_auth_services(settings, cache_settings)
    second = published_services()
    assert published._initialized is True
    for name in SERVICE_NAMES:
        assert second[name] is not first[name], name
    assert DatabaseAdapter.db is not first_registry
    # What the host took from the first call keeps working on its own registry.
    assert first["get_user_service"].user_repository.db is first_registry
    assert schema_version(database_url) == 6


def test_any_objects_with_the_fields_serve(real_settings, database_url, redis_db):
    provider.init_auth_services(
        SimpleNamespace(database_authentication_url=database_url),
        SimpleNamespace(redis_host=redis_db.host, redis_port=redis_db.port, redis_db=redis_db.db,
                        redis_password=None, redis_tls_enabled=False))
    assert published._initialized is True


def test_published_services_end_to_end(real_settings, redis_client):
    """The whole road of a request, through the published services only."""
    from vemo_core.exception import UnauthorizedException

    settings, cache_settings = real_settings
    provider.init_auth_services(settings, cache_settings)
    service = published

    client = service.create_client_service.create_client("acme")
    api_key = client.api_key
    assert service.client_aware_service.get_client_id_by_api_key(api_key) == client.id

    user = service.create_user_service.create_user(api_key, "ana@example.com")
    assert user.secret.startswith("sk-user-")
    stored = service.get_user_service.get_user(api_key, user.id)
    assert stored.secret.startswith("$argon2id$")

    token = service.authenticate_user_service.authenticate_user(api_key, "ana@example.com",
                                                                user.secret)
    assert (token.user_id, token.client_id, token.token_type) == (user.id, client.id, "Bearer")
    cache_key = f"token::{client.id}::{user.id}::{token.id}"
    assert redis_client.exists(cache_key) == 1

    assert service.verify_token_service.verify_token_and_get_user_id(api_key, token.token) == user.id
    complete = service.get_user_service.get_user_complete(api_key, user.id)
    assert (complete.id, complete.integrations) == (user.id, [])

    assert service.revoke_token_service.revoke_token(api_key, token.token) is True
    assert redis_client.exists(cache_key) == 0
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_service.verify_token_and_get_user_id(api_key, token.token)

    # A new login after the revocation gives a new, valid token.
    again = service.authenticate_user_service.authenticate_user(api_key, "ana@example.com",
                                                                user.secret)
    assert service.verify_token_service.verify_token_and_get_user_id(api_key, again.token) == user.id


# --------------------------------------------------------------- in a fresh interpreter


def run_init(run_python, body: str, env: dict[str, str | None]):
    code = textwrap.dedent("""
        import vemo_core.authentication.service as published
        from vemo_core.authentication import AuthenticationDbSettings, init_auth_services
        from vemo_core.cache.config import CacheSettings
        NAMES = %r
    """ % (SERVICE_NAMES,)) + textwrap.dedent(body)
    result = run_python(code, env=env)
    assert result.returncode == 0, result.stderr
    # The migrations print lines of their own; the test's begin with "result:".
    return "\n".join(line[len("result: "):] for line in result.stdout.splitlines()
                     if line.startswith("result: "))


def test_missing_encryption_settings_fail_after_the_schema_and_publish_nothing(
        run_python, auth_database_url, redis_db):
    stdout = run_init(run_python, """
        settings = AuthenticationDbSettings()
        cache_settings = CacheSettings()
        try:
            init_auth_services(settings, cache_settings)
        except ValueError as error:
            print("result: error:", error)
        print("result:", [getattr(published, n) for n in NAMES].count(None), published._initialized)
    """, env={
        "DATABASE_AUTHENTICATION_URL": auth_database_url, "AUTH_SECRET_KEY": SIGNING_KEY,
        "REDIS_HOST": redis_db.host, "REDIS_PORT": str(redis_db.port), "REDIS_DB": str(redis_db.db),
        "VEMO_AUTH_ENCRYPTION_PASSWORD": None, "VEMO_AUTH_ENCRYPTION_SALT": None,
    })
    assert stdout.splitlines() == [
        "error: VEMO_AUTH_ENCRYPTION_PASSWORD and VEMO_AUTH_ENCRYPTION_SALT are required",
        "10 False",
    ]
    assert schema_version(auth_database_url) == 6


def test_first_call_builds_the_settings_the_user_services_take(run_python, database_url, redis_db):
    # settings is not the process-wide instance: the user services construct that one
    # themselves, from the environment, and take its hash service. Redis on port 1 is
    # never contacted: the cache's pool connects on its first command.
    stdout = run_init(run_python, """
        from types import SimpleNamespace
        import os
        init_auth_services(SimpleNamespace(database_authentication_url=os.environ["URL"]),
                           SimpleNamespace(redis_host="127.0.0.1", redis_port=1, redis_db=0,
                                           redis_password=None, redis_tls_enabled=False))
        print("result:", AuthenticationDbSettings._instance is not None,
              published.create_user_service.hash_service
              is AuthenticationDbSettings().password_hash_service,
              published.authenticate_user_service.hash_service
              is published.create_user_service.hash_service)
    """, env={
        "URL": database_url, "DATABASE_AUTHENTICATION_URL": database_url,
        "AUTH_SECRET_KEY": SIGNING_KEY,
        **ENCRYPTION_ENV,
    })
    assert stdout.split() == ["True", "True", "True"]


def test_settings_errors_of_the_user_services_publish_nothing(run_python, database_url):
    stdout = run_init(run_python, """
        from types import SimpleNamespace
        import os
        try:
            init_auth_services(SimpleNamespace(database_authentication_url=os.environ["URL"]),
                               SimpleNamespace(redis_host="127.0.0.1", redis_port=1, redis_db=0,
                                               redis_password=None, redis_tls_enabled=False))
        except ValueError as error:
            print("result: error:", str(error).split(" must ")[0])
        print("result:", published._initialized, published.get_user_service)
    """, env={
        "URL": database_url, "DATABASE_AUTHENTICATION_URL": None, "AUTH_SECRET_KEY": None,
        **ENCRYPTION_ENV,
    })
    assert stdout.splitlines() == ["error: database_authentication_url", "False None"]
