"""Issuing: a signed JWT with four identity claims and no expiry, then the row, then the
cache entry expiring with the token."""

from __future__ import annotations

import base64
import inspect
import json
import uuid
from datetime import datetime, timedelta

import pydantic
import pytest
import redis
from joserfc import jwt
from joserfc.errors import UnsupportedAlgorithmError
from joserfc.jwk import OctKey

from vemo_core.authentication.token.repository.base_repository import BaseRepository
from vemo_core.authentication.token.repository.models import Token, TokenComplete
from vemo_core.authentication.token.service import create_token_service as module
from vemo_core.authentication.token.service import CreateTokenService
from vemo_core.authentication.user.repository.models import User
from vemo_core.cache.interface import CacheService
from vemo_core.cache.redis import RedisCacheService

from ..conftest import SECRET_KEY, entry_key, sql, unix_now

LIFETIME = 43200 * 60


def claims_of(token_text: str) -> dict:
    return jwt.decode(token_text, OctKey.import_key(SECRET_KEY)).claims


def header_of(token_text: str) -> dict:
    head = token_text.split(".")[0]
    return json.loads(base64.urlsafe_b64decode(head + "=" * (-len(head) % 4)))


def test_surface():
    import vemo_core.authentication.token.service as package

    assert package.__all__ == ["CreateTokenService", "RevokeTokenService", "VerifyTokenService"]
    assert package.CreateTokenService is CreateTokenService
    assert module.__all__ == ["CreateTokenService"] and module.__doc__
    assert CreateTokenService.__doc__ == "Create Token Service."
    assert CreateTokenService.__bases__ == (object,)
    init = inspect.signature(CreateTokenService)
    assert list(init.parameters) == ["cache_service", "token_repository"]
    assert init.parameters["cache_service"].annotation is CacheService
    assert init.parameters["token_repository"].annotation is BaseRepository
    assert inspect.signature(CreateTokenService.create_token).parameters["user"].annotation is User
    for name in ("create_token", "get_token_expiration", "_create_access_token", "_store_token"):
        assert getattr(CreateTokenService, name).__doc__
    service = CreateTokenService(token_repository="r", cache_service="c")
    assert vars(service) == {"cache_service": "c", "token_repository": "r"}


def test_issue(create_service, user, repository, redis_client):
    before = datetime.now()
    issued = create_service.create_token(user)
    after = datetime.now()

    assert type(issued) is TokenComplete
    assert (issued.token_type, issued.is_revoked) == ("Bearer", False)
    assert (issued.user_id, issued.client_id) == (user.id, user.client_id)
    assert before + timedelta(seconds=LIFETIME) <= issued.expires_at <= after + timedelta(
        seconds=LIFETIME)
    expires_at = int(issued.expires_at.timestamp())

    claims = claims_of(issued.token)
    assert list(claims.items()) == [("sub", str(user.id)), ("client_id", str(user.client_id)),
                                    ("identifier", user.identifier), ("jti", str(issued.id))]
    assert header_of(issued.token)["alg"] == "HS256"

    assert repository.get_token(user.client_id, user.id, issued.id) == Token(
        id=issued.id, user_id=user.id, client_id=user.client_id, is_revoked=False,
        expires_at=expires_at)

    key = entry_key(user.client_id, user.id, issued.id)
    assert len(key) == 119
    assert redis_client.get(key) == f'{{"is_revoked": false, "expires_at": {expires_at}}}'
    assert redis_client.ttl(key) in (LIFETIME, LIFETIME - 1, LIFETIME - 2)


def test_fraction_is_kept_in_the_result_and_dropped_in_storage(create_service, user, state):
    issued = state.token
    assert state.row() == (False, int(issued.expires_at.timestamp()))
    assert json.loads(state.entry())["expires_at"] == int(issued.expires_at.timestamp())


def test_two_tokens_for_one_user_are_independent(create_service, user, redis_client, store):
    first, second = create_service.create_token(user), create_service.create_token(user)
    assert first.id != second.id and first.token != second.token
    assert len(redis_client.keys("token::*")) == 2
    assert sql(store, "SELECT count(*) FROM tokens WHERE user_id = :u", u=user.id)[0][0] == 2


def test_empty_identifier_is_carried(create_service, make_user, client_id):
    issued = create_service.create_token(make_user(client_id, identifier=""))
    assert claims_of(issued.token)["identifier"] == ""


def test_token_expiration_reads_the_settings_every_call(create_service, settings):
    expiry, lifetime = create_service.get_token_expiration()
    assert lifetime == LIFETIME
    assert abs((expiry - datetime.now()) - timedelta(seconds=LIFETIME)) < timedelta(seconds=5)
    settings.auth_access_token_expire_minutes = 1
    expiry, lifetime = create_service.get_token_expiration()
    assert lifetime == 60 and expiry.tzinfo is None


def test_access_token_signs_a_copy(create_service, settings):
    claims = {"sub": "s", "jti": "j"}
    token_text = create_service._create_access_token(claims)
    assert claims == {"sub": "s", "jti": "j"}
    assert dict(jwt.decode(token_text, OctKey.import_key(SECRET_KEY)).claims) == claims


@pytest.mark.parametrize("algorithm", ["HS512", "none-such"])
def test_algorithms_the_jwt_library_refuses_fail_before_anything_is_stored(
        create_service, settings, user, store, redis_client, algorithm):
    # The setting is passed as it stands, and no list of allowed algorithms is given.
    settings.auth_algorithm = algorithm
    with pytest.raises(UnsupportedAlgorithmError):
        create_service.create_token(user)
    assert sql(store, "SELECT count(*) FROM tokens")[0][0] == 0 and redis_client.keys() == []


def test_user_without_id_fails_validation_and_stores_nothing(create_service, client_id, store):
    user = User(identifier="ghost", secret_preview="p", is_active=True, client_id=client_id)
    with pytest.raises(pydantic.ValidationError):
        create_service.create_token(user)
    assert sql(store, "SELECT count(*) FROM tokens")[0][0] == 0


def test_row_error_writes_no_entry(create_service, make_user, client_id, redis_client, store):
    user = make_user(client_id)
    stranger = user.model_copy(update={"id": uuid.uuid4()})  # no such user row
    with pytest.raises(ValueError, match=r"^Token already exists or invalid data\.$"):
        create_service.create_token(stranger)
    assert redis_client.keys() == []


def test_cache_error_leaves_the_row(settings, repository, user, store):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    down = RedisCacheService(host="127.0.0.1", port=port)
    with pytest.raises(redis.ConnectionError):
        CreateTokenService(down, repository).create_token(user)
    assert sql(store, "SELECT is_revoked FROM tokens WHERE user_id = :u", u=user.id) == [(False,)]


def test_collaborators_are_looked_up_through_the_instance(settings, user, redis_client,
                                                          repository):
    class CountingCache(CacheService):
        def __init__(self):
            self.calls = []

        def set(self, key, value, ttl=None):
            self.calls.append((key, value, ttl))

    cache = CountingCache()
    service = CreateTokenService(cache, repository)
    issued = service.create_token(user)
    [(key, value, ttl)] = cache.calls
    assert key == entry_key(user.client_id, user.id, issued.id)
    assert json.loads(value) == {"is_revoked": False,
                                 "expires_at": int(issued.expires_at.timestamp())}
    assert isinstance(ttl, int) and abs(ttl - (json.loads(value)["expires_at"] - unix_now())) <= 1
