"""Verification: the client from the API key, the signature, the token's state from its
cache entry (or its row, which refills the entry), expiry, and sliding renewal.

Time is driven by writing the row and the entry directly; a test that depends on the exact
second stops the services' clock."""

from __future__ import annotations

import inspect
import json
import uuid

import pydantic
import pytest
import redis
from joserfc import jwt
from joserfc.errors import BadSignatureError, DecodeError, ExpiredTokenError, InvalidTokenError
from joserfc.jwk import OctKey

from vemo_core.authentication.client.service import ClientAwareService
from vemo_core.authentication.token.repository.base_repository import BaseRepository
from vemo_core.authentication.token.repository.models import Token
from vemo_core.authentication.token.service import (CreateTokenService, VerifyTokenService)
from vemo_core.authentication.token.service import verify_token_service as module
from vemo_core.cache.interface import CacheService
from vemo_core.cache.redis import RedisCacheService
from vemo_core.exception import InvalidClientException, UnauthorizedException

from ..conftest import SECRET_KEY, entry_value, sql, unix_now

L = 43200 * 60
HALF = L // 2


def sign(claims: dict, key: str = SECRET_KEY) -> str:
    return jwt.encode({"alg": "HS256"}, claims, OctKey.import_key(key))


def claims_of(issued) -> dict:
    return dict(jwt.decode(issued.token, OctKey.import_key(SECRET_KEY)).claims)


@pytest.fixture
def at_one_second(monkeypatch):
    """at_one_second(action): runs action(now) with the clock of the token services stopped
    at the UNIX second `now` (their modules' `datetime`)."""
    from datetime import datetime

    from vemo_core.authentication.token.service import create_token_service

    def run(action):
        now = unix_now()
        stopped = datetime.fromtimestamp(now)

        class StoppedClock(datetime):
            @classmethod
            def now(cls, tz=None):
                return stopped

        for owner in (module, create_token_service):
            monkeypatch.setattr(owner, "datetime", StoppedClock)
        return action(now)

    return run


def assert_ttl(ttl, expected):
    """A time to live read back from Redis: set to `expected`, counting down since."""
    assert expected - 2 <= ttl <= expected


def test_surface():
    assert module.__all__ == ["VerifyTokenService"] and module.__doc__
    assert VerifyTokenService.__doc__ == "Verify Token Service."
    assert VerifyTokenService.__bases__ == (object,)
    init = inspect.signature(VerifyTokenService)
    assert [(p.name, p.annotation) for p in init.parameters.values()] == [
        ("client_aware_service", ClientAwareService), ("cache_service", CacheService),
        ("create_token_service", CreateTokenService), ("token_repository", BaseRepository)]
    assert list(inspect.signature(VerifyTokenService.verify_token_and_get_user_id).parameters) == [
        "self", "api_key", "access_token"]
    service = VerifyTokenService(1, 2, 3, 4)
    assert vars(service) == {"client_aware_service": 1, "cache_service": 2,
                             "create_token_service": 3, "token_repository": 4}


def test_verifies_and_returns_a_new_uuid(verify_service, api_key, issued, user, state):
    before = state.entry()
    user_id = verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert type(user_id) is uuid.UUID and user_id == user.id and user_id is not user.id
    assert state.entry() == before  # more than half the lifetime left: nothing written


# ------------------------------------------------------------------ bad tokens and keys

def _tampered_signature(ctx):
    head, body, signature = ctx.issued.token.split(".")
    return f"{head}.{body}.{signature[:-4]}{'AAAA' if signature[-4:] != 'AAAA' else 'BBBB'}"


def _tampered_payload(ctx):
    other = sign(dict(ctx.claims, sub=str(uuid.uuid4())))
    head, _, signature = ctx.issued.token.split(".")
    return f"{head}.{other.split('.')[1]}.{signature}"


def _without(name):
    return lambda ctx: sign({k: v for k, v in ctx.claims.items() if k != name})


def _with(**changes):
    return lambda ctx: sign(dict(ctx.claims, **changes))


def _expired(ctx):
    ctx.state.set_row(expires_at=unix_now() - 10)
    ctx.state.set_entry(expires_at=unix_now() - 10)
    return ctx.issued.token


def _revoked_in_entry(ctx):
    ctx.state.set_entry(is_revoked=True, expires_at=unix_now() + L)
    return ctx.issued.token


def _revoked_row_no_entry(ctx):
    ctx.state.set_row(is_revoked=True)
    ctx.state.drop_entry()
    return ctx.issued.token


def _row_without_expiry(ctx):
    ctx.state.set_row(expires_at=None)
    ctx.state.drop_entry()
    return sign(dict(ctx.claims, exp=unix_now() + L))  # an exp claim does not help


def _row_with_zero_expiry(ctx):
    ctx.state.set_row(expires_at=0)
    ctx.state.drop_entry()
    return ctx.issued.token


def _no_row(ctx):
    return sign(dict(ctx.claims, jti=str(uuid.uuid4())))


BAD_TOKENS = [
    # name, token, error class, its text (claim for joserfc's claim errors) or None
    ("not a JWT", lambda ctx: "not-a-jwt", DecodeError, None),
    ("empty text", lambda ctx: "", DecodeError, None),
    ("Bearer prefix", lambda ctx: "Bearer " + ctx.issued.token, DecodeError, None),
    ("bad signature", _tampered_signature, BadSignatureError, None),
    ("payload swapped", _tampered_payload, BadSignatureError, None),
    ("another key", lambda ctx: sign(ctx.claims, key="another-key-" + "x" * 30),
     BadSignatureError, None),
    ("missing sub", _without("sub"), InvalidTokenError, "Invalid token claims."),
    ("empty sub", _with(sub=""), InvalidTokenError, "Invalid token claims."),
    ("null sub", _with(sub=None), InvalidTokenError, "Invalid token claims."),
    ("missing jti", _without("jti"), InvalidTokenError, "Invalid token claims."),
    ("empty jti", _with(jti=""), InvalidTokenError, "Invalid token claims."),
    ("non-UUID sub", _with(sub="user-1"), ValueError, None),
    ("non-UUID jti", _with(jti="token-1"), ValueError, None),
    ("no row", _no_row, UnauthorizedException, "Token not found."),
    ("expired", _expired, ExpiredTokenError, "Token has expired"),
    ("revoked in the entry", _revoked_in_entry, UnauthorizedException, "Token not found."),
    ("revoked row, no entry", _revoked_row_no_entry, UnauthorizedException, "Token not found."),
    ("row without expiry", _row_without_expiry, UnauthorizedException, "Token not found."),
    ("row with expiry 0", _row_with_zero_expiry, UnauthorizedException, "Token not found."),
]


class Ctx:
    def __init__(self, issued, state):
        self.issued, self.state, self.claims = issued, state, claims_of(issued)


@pytest.mark.parametrize("make, error, text", [c[1:] for c in BAD_TOKENS],
                         ids=[c[0] for c in BAD_TOKENS])
def test_bad_tokens(verify_service, api_key, issued, state, make, error, text):
    access_token = make(Ctx(issued, state))
    with pytest.raises(error) as err:
        verify_service.verify_token_and_get_user_id(api_key, access_token)
    if text is not None:
        shown = err.value.claim if hasattr(err.value, "claim") else str(err.value)
        assert shown == text
    if isinstance(err.value, UnauthorizedException):
        assert err.value.status_code == 401


@pytest.mark.parametrize("name", ["not a JWT", "another key", "missing sub", "non-UUID jti"])
def test_tokens_failing_before_the_lookup_touch_no_state(verify_service, api_key, issued, state,
                                                        redis_client, name):
    make, error = next((c[1], c[2]) for c in BAD_TOKENS if c[0] == name)
    state.drop_entry()
    with pytest.raises(error):
        verify_service.verify_token_and_get_user_id(api_key, make(Ctx(issued, state)))
    assert redis_client.keys() == []


def test_another_clients_api_key_finds_nothing(verify_service, make_client, issued, api_key,
                                               state):
    other = make_client()
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify_service.verify_token_and_get_user_id(other.api_key, issued.token)
    state.drop_entry()  # nor through the row
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify_service.verify_token_and_get_user_id(other.api_key, issued.token)
    assert verify_service.verify_token_and_get_user_id(api_key, issued.token) == issued.user_id


def test_invalid_api_key(verify_service, issued, api_key):
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        verify_service.verify_token_and_get_user_id(api_key[:-2] + "zz", issued.token)


def test_client_resolved_as_none(cache, create_service, repository, issued):
    class NoClient:
        def get_client_id_by_api_key(self, api_key):
            return None

    service = VerifyTokenService(NoClient(), cache, create_service, repository)
    with pytest.raises(InvalidClientException, match=r"^Client not found\.$") as err:
        service.verify_token_and_get_user_id("key", issued.token)
    assert err.value.status_code == 404


# -------------------------------------------------------------------- entry and row

def test_the_entry_decides_while_it_exists(verify_service, api_key, issued, state, store):
    state.set_entry(expires_at=unix_now() + L - 100)
    state.set_row(is_revoked=True)
    assert verify_service.verify_token_and_get_user_id(api_key, issued.token) == issued.user_id
    sql(store, "DELETE FROM tokens WHERE id = :id", id=issued.id)
    assert verify_service.verify_token_and_get_user_id(api_key, issued.token) == issued.user_id
    state.drop_entry()
    with pytest.raises(UnauthorizedException):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)


# The entry lives until the token expires, but never longer than today's lifetime (a row
# may have been renewed under a longer one).
@pytest.mark.parametrize("minutes, left, expected_ttl", [(None, L - 100, L - 100), (1, L, 60)],
                         ids=["until the expiry", "at most a lifetime"])
def test_a_miss_reads_the_row_and_refills(at_one_second, verify_service, api_key, issued,
                                         state, settings, minutes, left, expected_ttl):
    if minutes is not None:
        settings.auth_access_token_expire_minutes = minutes

    def run(now):
        state.set_row(expires_at=now + left)
        state.drop_entry()
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
        return state.entry(), state.ttl(), now

    entry, ttl, now = at_one_second(run)
    assert entry == entry_value(False, now + left)
    assert_ttl(ttl, expected_ttl)
    assert state.row() == (False, now + left)  # no renewal: more than half is left


def test_a_miss_on_an_expired_row_writes_nothing(verify_service, api_key, issued, state):
    state.set_row(expires_at=unix_now() - 1)
    state.drop_entry()
    with pytest.raises(ExpiredTokenError):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert state.entry() is None


def test_a_miss_at_the_last_second_verifies_and_renews(at_one_second, verify_service, api_key,
                                                       issued, state):
    # Remaining lifetime 0: no refill with a time to live of 0; the renewal writes the entry.
    def run(now):
        state.set_row(expires_at=now)
        state.drop_entry()
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
        return state.entry(), state.ttl(), state.row(), now

    entry, ttl, row, now = at_one_second(run)
    assert entry == entry_value(False, now + L) and row == (False, now + L)
    assert_ttl(ttl, L)


def test_expiry_equal_to_now_verifies_and_renews(at_one_second, verify_service, api_key, issued,
                                                 state):
    def run(now):
        state.set_entry(expires_at=now)
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
        return state.entry(), state.row(), now

    entry, row, now = at_one_second(run)
    assert entry == entry_value(False, now + L) and row == (False, now + L)


@pytest.mark.parametrize("left, renewed", [(HALF, False), (HALF - 1, True), (HALF + 1, False),
                                           (1, True)])
def test_renewal_when_less_than_half_is_left(at_one_second, verify_service, api_key, issued,
                                             state, left, renewed):
    def run(now):
        state.set_row(expires_at=now + left)
        state.set_entry(expires_at=now + left, ttl=left)
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
        return state.entry(), state.ttl(), state.row(), now

    entry, ttl, row, now = at_one_second(run)
    expected = now + L if renewed else now + left
    assert entry == entry_value(False, expected) and row == (False, expected)
    assert_ttl(ttl, L if renewed else left)


def test_renewal_follows_the_configured_lifetime(at_one_second, verify_service, api_key, issued,
                                                 state, settings):
    settings.auth_access_token_expire_minutes = 1

    def run(now):
        state.set_entry(expires_at=now + 29)
        state.set_row(expires_at=now + 29)
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
        return state.row(), state.ttl(), now

    row, ttl, now = at_one_second(run)
    assert row == (False, now + 60)
    assert_ttl(ttl, 60)


# ----------------------------------------------------------- entries without an expiry

@pytest.mark.parametrize("raw", ['{"is_revoked": false}', '{"is_revoked": false, "expires_at": null}',
                                 '{"is_revoked": false, "expires_at": 0}'])
def test_entry_without_expiry_needs_an_exp_claim(verify_service, api_key, issued, state, raw):
    state.set_entry(raw=raw)
    with pytest.raises(InvalidTokenError) as err:
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert err.value.claim == "Invalid token data: missing expiration."


def test_entry_without_expiry_falls_back_to_the_exp_claim(at_one_second, verify_service, api_key,
                                                          issued, state):
    def run(now):
        state.set_entry(raw='{"is_revoked": false}')
        with_exp = sign(dict(claims_of(issued), exp=str(now + 10)))  # numeric text converts
        verify_service.verify_token_and_get_user_id(api_key, with_exp)
        return state.row(), state.entry(), now

    row, entry, now = at_one_second(run)
    assert row == (False, now + L) and entry == entry_value(False, now + L)  # renewed from exp


def test_exp_claim_that_is_not_a_number(verify_service, api_key, issued, state):
    state.set_entry(raw='{"is_revoked": false}')
    with pytest.raises(ValueError):
        verify_service.verify_token_and_get_user_id(
            api_key, sign(dict(claims_of(issued), exp="soon")))


@pytest.mark.parametrize("raw, error", [
    ("not json", json.JSONDecodeError),
    ('{"expires_at": 5}', KeyError),
    ('{"is_revoked": "perhaps", "expires_at": 5}', pydantic.ValidationError),
])
def test_broken_entries(verify_service, api_key, issued, state, raw, error):
    state.set_entry(raw=raw)
    with pytest.raises(error):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)


def test_cache_errors_pass_through(clients, create_service, repository, api_key, issued):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    service = VerifyTokenService(clients, RedisCacheService(host="127.0.0.1", port=port),
                                 create_service, repository)
    with pytest.raises(redis.ConnectionError):
        service.verify_token_and_get_user_id(api_key, issued.token)


def test_internal_steps_are_called_through_the_instance(clients, cache, create_service,
                                                        repository, api_key, issued):
    calls = []

    class Traced(VerifyTokenService):
        def _get_token(self, client_id, user_id, token_id):
            calls.append(("get", client_id, user_id, token_id))
            return super()._get_token(client_id, user_id, token_id)

        def _extend_token_if_needed(self, token_data, current_timestamp):
            calls.append(("extend", type(token_data), type(current_timestamp)))

    Traced(clients, cache, create_service, repository).verify_token_and_get_user_id(
        api_key, issued.token)
    assert calls == [("get", issued.client_id, issued.user_id, issued.id),
                     ("extend", Token, int)]
