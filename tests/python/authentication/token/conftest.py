"""Fixtures of the token tests: a schema'd database, the settings, a client with a
user, the real repository and cache, and the three services wired as a provider would."""

from __future__ import annotations

import json
import uuid
from datetime import datetime
from typing import NamedTuple

import pytest
from sqlalchemy import text

# The table models name each other by class name: all of them must be declared
# before the first query maps any (the client models import the others).
import vemo_core.authentication.client.repository.sqlalchemy.models  # noqa: F401
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.authentication.token.repository.models import Token
from vemo_core.authentication.user.repository.models import UserModel
from vemo_core.cache.redis import RedisCacheService

SECRET_KEY = "token-tests-signing-key-0123456789abcdef"


def unix_now() -> int:
    """The services' "now": local wall clock as UNIX seconds, fraction dropped."""
    return int(datetime.now().timestamp())


def entry_key(client_id, user_id, token_id) -> str:
    return f"token::{client_id}::{user_id}::{token_id}"


def entry_value(is_revoked: bool, expires_at) -> str:
    return json.dumps({"is_revoked": is_revoked, "expires_at": expires_at})


# ---------------------------------------------------------------------------- database


@pytest.fixture
def store(data_store):
    """The shared data store on this module's database, its tables emptied."""
    return data_store


def sql(store, statement: str, **params):
    """One statement on its own connection, committed; rows for a SELECT."""
    with store.engine.begin() as conn:
        result = conn.execute(text(statement), params)
        return result.all() if result.returns_rows else None


class ApiClient(NamedTuple):
    id: uuid.UUID
    api_key: str


@pytest.fixture
def make_client(store):
    """Stores a new API client through the client service; its id and API key."""
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository)
    from vemo_core.authentication.client.service import CreateClientService

    creator = CreateClientService(SqlAlchemyClientRepository(store))

    def make() -> ApiClient:
        client = creator.create_client(f"client-{uuid.uuid4().hex[:12]}")
        return ApiClient(client.id, client.api_key)
    return make


@pytest.fixture
def make_user(store):
    def make(client_id: uuid.UUID, identifier=None) -> UserModel:
        user_id = uuid.uuid4()
        identifier = identifier if identifier is not None else f"user-{user_id.hex[:8]}"
        sql(store, "INSERT INTO users (id, identifier, secret, secret_preview, is_active, "
                   "client_id) VALUES (:id, :identifier, 'hash', 'sk-user-...', true, :client)",
            id=user_id, identifier=identifier, client=client_id)
        return UserModel(id=user_id, identifier=identifier, secret="hash",
                         secret_preview="sk-user-...", is_active=True, client_id=client_id)
    return make


@pytest.fixture
def api_client(make_client) -> ApiClient:
    return make_client()


@pytest.fixture
def client_id(api_client):
    return api_client.id


@pytest.fixture
def api_key(api_client):
    return api_client.api_key


@pytest.fixture
def user(make_user, client_id):
    return make_user(client_id)


# ---------------------------------------------------------------------- services


@pytest.fixture
def settings(monkeypatch, auth_database_url):
    """Fresh process-wide settings with the tests' key and the default lifetime."""
    for name in ("AUTH_ALGORITHM", "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    return AuthenticationDbSettings(database_authentication_url=auth_database_url,
                                    auth_secret_key=SECRET_KEY)


@pytest.fixture
def cache(redis_db):
    service = RedisCacheService(host=redis_db.host, port=redis_db.port, db=redis_db.db)
    yield service
    service.client.close()


@pytest.fixture
def repository(store):
    from vemo_core.authentication.token.repository.sqlalchemy.repository import (
        SqlAlchemyTokenRepository)

    return SqlAlchemyTokenRepository(store)


@pytest.fixture
def clients(store):
    """The client service the provider builds: verifies API keys against stored clients."""
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository)
    from vemo_core.authentication.client.service import ClientAwareService

    return ClientAwareService(SqlAlchemyClientRepository(store))


@pytest.fixture
def create_service(settings, cache, repository):
    from vemo_core.authentication.token.service import CreateTokenService

    return CreateTokenService(cache, repository)


@pytest.fixture
def verify_service(clients, cache, create_service, repository):
    from vemo_core.authentication.token.service import VerifyTokenService

    return VerifyTokenService(clients, cache, create_service, repository)


@pytest.fixture
def revoke_service(clients, cache, repository):
    from vemo_core.authentication.token.service import RevokeTokenService

    return RevokeTokenService(clients, cache, repository)


@pytest.fixture
def issued(create_service, user):
    """A token issued to `user` (its TokenComplete)."""
    return create_service.create_token(user)


class State:
    """Reads and writes a token's row and cache entry directly (time is driven this way)."""

    def __init__(self, store, redis_client, token):
        self.store, self.redis, self.token = store, redis_client, token
        self.key = entry_key(token.client_id, token.user_id, token.id)
        self.marker_key = f"token_revoked::{token.client_id}::{token.user_id}::{token.id}"

    def row(self):
        rows = sql(self.store, "SELECT is_revoked, expires_at FROM tokens WHERE id = :id",
                   id=self.token.id)
        return tuple(rows[0]) if rows else None

    def set_row(self, *, expires_at="keep", is_revoked=None):
        if expires_at != "keep":
            sql(self.store, "UPDATE tokens SET expires_at = :e WHERE id = :id", e=expires_at,
                id=self.token.id)
        if is_revoked is not None:
            sql(self.store, "UPDATE tokens SET is_revoked = :r WHERE id = :id", r=is_revoked,
                id=self.token.id)

    def entry(self):
        return self.redis.get(self.key)

    def ttl(self):
        return self.redis.ttl(self.key)

    def marker(self):
        return self.redis.get(self.marker_key)

    def pttl(self, key):
        return self.redis.pttl(key)

    def set_entry(self, is_revoked=False, expires_at=None, ttl=3600, raw=None):
        self.redis.set(self.key, raw if raw is not None else entry_value(is_revoked, expires_at),
                       ex=ttl)

    def drop_entry(self):
        self.redis.delete(self.key)


@pytest.fixture
def state(store, redis_client, issued):
    return State(store, redis_client, issued)


def token_of(issued) -> Token:
    return Token(id=issued.id, user_id=issued.user_id, client_id=issued.client_id,
                 is_revoked=False)
