"""Revocation: the cache entry goes, the row is marked, the entry goes again; the
entry's key is built from the parsed ids."""

from __future__ import annotations

import inspect
import uuid

import pytest
from joserfc import jwt
from joserfc.errors import BadSignatureError, DecodeError, InvalidTokenError
from joserfc.jwk import OctKey

from vemo_core.authentication.client.service import ClientAwareService
from vemo_core.authentication.token.repository.base_repository import BaseRepository
from vemo_core.authentication.token.service import RevokeTokenService
from vemo_core.authentication.token.service import revoke_token_service as module
from vemo_core.cache.interface import CacheService
from vemo_core.exception import InvalidClientException, UnauthorizedException

from ..conftest import SECRET_KEY, unix_now


def sign(claims: dict, key: str = SECRET_KEY) -> str:
    return jwt.encode({"alg": "HS256"}, claims, OctKey.import_key(key))


def claims_of(issued) -> dict:
    return dict(jwt.decode(issued.token, OctKey.import_key(SECRET_KEY)).claims)


def test_surface():
    assert module.__all__ == ["RevokeTokenService"] and module.__doc__
    assert RevokeTokenService.__doc__ == "Revoke Token Service."
    assert RevokeTokenService.__bases__ == (object,)
    init = inspect.signature(RevokeTokenService)
    assert [(p.name, p.annotation) for p in init.parameters.values()] == [
        ("client_aware_service", ClientAwareService), ("cache_service", CacheService),
        ("token_repository", BaseRepository)]
    assert vars(RevokeTokenService(1, 2, 3)) == {"client_aware_service": 1, "cache_service": 2,
                                                 "token_repository": 3}


def test_revoke_then_verification_fails(revoke_service, verify_service, api_key, issued, state):
    assert revoke_service.revoke_token(api_key, issued.token) is True
    assert state.entry() is None and state.row()[0] is True
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert state.entry() is None  # a revoked row never refills the entry


def test_revoking_twice_and_revoking_an_expired_token(revoke_service, api_key, issued, state):
    expired = unix_now() - 100
    state.set_row(expires_at=expired)
    assert revoke_service.revoke_token(api_key, issued.token) is True
    assert revoke_service.revoke_token(api_key, issued.token) is True
    assert state.row() == (True, expired)


def test_a_token_without_a_row_is_revoked_all_the_same(revoke_service, api_key, issued):
    ghost = sign(dict(claims_of(issued), jti=str(uuid.uuid4())))
    assert revoke_service.revoke_token(api_key, ghost) is True


def test_another_clients_api_key_leaves_the_token_alone(revoke_service, verify_service,
                                                        make_client, api_key, issued, state):
    entry = state.entry()
    assert revoke_service.revoke_token(make_client().api_key, issued.token) is True
    assert state.entry() == entry and state.row()[0] is False
    assert verify_service.verify_token_and_get_user_id(api_key, issued.token) == issued.user_id


@pytest.mark.parametrize("spell", [str.upper, lambda s: "{" + s + "}", lambda s: s.replace("-", ""),
                                   lambda s: "urn:uuid:" + s])
def test_other_spellings_of_the_ids_name_the_same_entry(revoke_service, verify_service, api_key,
                                                        issued, state, spell):
    claims = claims_of(issued)
    respelled = sign(dict(claims, sub=spell(claims["sub"]), jti=spell(claims["jti"])))
    assert verify_service.verify_token_and_get_user_id(api_key, respelled) == issued.user_id
    assert revoke_service.revoke_token(api_key, respelled) is True
    assert state.entry() is None and state.row()[0] is True
    for text in (respelled, issued.token):
        with pytest.raises(UnauthorizedException):
            verify_service.verify_token_and_get_user_id(api_key, text)


def test_a_jti_that_is_not_uuid_text_touches_nothing(revoke_service, api_key, issued, state):
    entry = state.entry()
    with pytest.raises(ValueError):
        revoke_service.revoke_token(api_key, sign(dict(claims_of(issued), jti="token-1")))
    assert state.entry() == entry and state.row()[0] is False


@pytest.mark.parametrize("make, error", [
    (lambda claims: "not-a-jwt", DecodeError),
    (lambda claims: "Bearer " + sign(claims), DecodeError),
    (lambda claims: sign(claims, key="another-key-" + "y" * 30), BadSignatureError),
    (lambda claims: sign({k: v for k, v in claims.items() if k != "sub"}), InvalidTokenError),
    (lambda claims: sign(dict(claims, jti="")), InvalidTokenError),
], ids=["not a JWT", "Bearer prefix", "another key", "missing sub", "empty jti"])
def test_bad_tokens_revoke_nothing(revoke_service, api_key, issued, state, make, error):
    entry = state.entry()
    with pytest.raises(error) as err:
        revoke_service.revoke_token(api_key, make(claims_of(issued)))
    if error is InvalidTokenError:
        assert err.value.claim == "Invalid token claims."
    assert state.entry() == entry and state.row()[0] is False


def test_client_errors(revoke_service, cache, repository, api_key, issued, state):
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        revoke_service.revoke_token(api_key[:-2] + "zz", issued.token)

    class NoClient:
        def get_client_id_by_api_key(self, api_key):
            return None

    with pytest.raises(InvalidClientException, match=r"^Client not found\.$"):
        RevokeTokenService(NoClient(), cache, repository).revoke_token(api_key, issued.token)
    assert state.row()[0] is False


def test_row_errors_pass_through_after_the_entry_went(clients, cache, api_key, issued, state):
    class Failing(BaseRepository):
        def get_token(self, *a): ...
        def create_token(self, token): ...
        def update_token(self, token): ...

        def revoke_token(self, client_id, user_id, token_id):
            raise ValueError("Invalid token revocation parameters.")

    with pytest.raises(ValueError, match="revocation parameters"):
        RevokeTokenService(clients, cache, Failing()).revoke_token(api_key, issued.token)
    assert state.entry() is None and state.row()[0] is False


@pytest.mark.parametrize("minutes, lifetime", [(None, 43200 * 60), (1, 60)])
def test_a_revocation_marker_outlives_the_token_lifetime(revoke_service, redis_client, settings,
                                                         api_key, issued, state, minutes,
                                                         lifetime):
    if minutes is not None:
        settings.auth_access_token_expire_minutes = minutes
    assert revoke_service.revoke_token(api_key, issued.token) is True
    assert state.marker() is not None
    assert lifetime + 3600 - 5 <= redis_client.ttl(state.marker_key) <= lifetime + 3600


def test_a_hosts_own_cache_service_and_repository_keep_a_revoked_token_revoked(
        settings, clients, repository, api_key, user):
    """The three services need no more of a cache than the contract's get, set, delete and
    build_key; an entry written back after the revocation (as a racing verification would
    write it) is refused and removed."""
    from vemo_core.authentication.token.service import CreateTokenService, VerifyTokenService

    class DictCache(CacheService):
        def __init__(self):
            self.data = {}

        def set(self, key, value, ttl=None):
            self.data[key] = value

        def get(self, key, clazz=None):
            return self.data.get(key)

        def delete(self, key):
            self.data.pop(key, None)

    class PlainRepository(BaseRepository):
        """A host's repository: the contract's four operations, here on the library's."""

        def get_token(self, client_id, user_id, token_id):
            return repository.get_token(client_id, user_id, token_id)

        def create_token(self, token):
            return repository.create_token(token)

        def revoke_token(self, client_id, user_id, token_id):
            return repository.revoke_token(client_id, user_id, token_id)

        def update_token(self, token):
            return repository.update_token(token)

    cache, plain = DictCache(), PlainRepository()
    create = CreateTokenService(cache, plain)
    verify = VerifyTokenService(clients, cache, create, plain)
    issued = create.create_token(user)
    key = f"token::{issued.client_id}::{issued.user_id}::{issued.id}"
    written = cache.data[key]
    assert verify.verify_token_and_get_user_id(api_key, issued.token) == issued.user_id
    assert RevokeTokenService(clients, cache, plain).revoke_token(api_key, issued.token) is True
    cache.data[key] = written
    for _ in range(3):
        with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
            verify.verify_token_and_get_user_id(api_key, issued.token)
        assert key not in cache.data
