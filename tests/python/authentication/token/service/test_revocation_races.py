"""A revoked token stays revoked when verifications run alongside the revocation.

A verification may read the token's state just before a revocation and write it back
just after it (the cache refill after a miss, the renewal). The interleavings below put
a revocation exactly in those gaps, through a host's own repository or cache service;
the stress test lets threads race for real."""

from __future__ import annotations

import threading
import time

import pytest

from vemo_core.authentication.token.repository.sqlalchemy.repository import (
    SqlAlchemyTokenRepository)
from vemo_core.authentication.token.service import RevokeTokenService, VerifyTokenService
from vemo_core.cache.redis import RedisCacheService
from vemo_core.exception import UnauthorizedException

from ..conftest import unix_now

L = 43200 * 60


class Hooked:
    """Runs `revocation` once, right after the method named `after` returned."""

    after: str = ""
    revocation = None

    def _then(self, name, result):
        if name == self.after and self.revocation is not None:
            run, self.revocation = self.revocation, None
            run()
        return result


class RevokingRepository(Hooked, SqlAlchemyTokenRepository):
    def get_token(self, client_id, user_id, token_id):
        return self._then("get_token", super().get_token(client_id, user_id, token_id))

    def update_token(self, token):
        return self._then("update_token", super().update_token(token))


class RevokingCache(Hooked, RedisCacheService):
    def get(self, key, clazz=None):
        return self._then("get", super().get(key, clazz))

    def set(self, key, value, ttl=None):
        return self._then("set", super().set(key, value, ttl))


@pytest.fixture
def wire(store, redis_db, clients, create_service, repository, api_key, issued):
    """A verification service whose repository or cache revokes `issued` in one gap."""
    made = []

    def make(hooked: str, after: str):
        repo = RevokingRepository(store) if hooked == "repository" else repository
        cache = RevokingCache(host=redis_db.host, port=redis_db.port, db=redis_db.db) \
            if hooked == "cache" else create_service.cache_service
        made.append(cache)
        hook = repo if hooked == "repository" else cache
        hook.after = after
        revoker = RevokeTokenService(clients, create_service.cache_service, repository)
        hook.revocation = lambda: revoker.revoke_token(api_key, issued.token)
        return VerifyTokenService(clients, cache, create_service, repo), hook

    yield make
    for cache in made:
        if cache is not create_service.cache_service:
            cache.client.close()


def assert_revoked_for_good(verify_service, api_key, issued, state):
    assert state.entry() is None
    assert state.row()[0] is True
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert state.entry() is None and state.row()[0] is True


def test_revocation_between_the_row_read_and_the_refill(wire, verify_service, api_key, issued,
                                                         state):
    service, hook = wire("repository", "get_token")
    state.drop_entry()
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_and_get_user_id(api_key, issued.token)
    assert hook.revocation is None  # it ran
    assert_revoked_for_good(verify_service, api_key, issued, state)


def test_revocation_right_after_the_refill(wire, verify_service, api_key, issued, state):
    service, hook = wire("cache", "set")
    state.drop_entry()
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_and_get_user_id(api_key, issued.token)
    assert hook.revocation is None
    assert_revoked_for_good(verify_service, api_key, issued, state)


def test_revocation_between_the_entry_read_and_the_renewal(wire, verify_service, api_key,
                                                           issued, state):
    service, hook = wire("cache", "get")
    expires_at = unix_now() + 10  # due for renewal
    state.set_row(expires_at=expires_at)
    state.set_entry(expires_at=expires_at, ttl=10)
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_and_get_user_id(api_key, issued.token)
    assert hook.revocation is None
    assert state.row() == (True, expires_at)  # the renewal neither cleared nor extended it
    assert_revoked_for_good(verify_service, api_key, issued, state)


def test_revocation_between_the_row_renewal_and_the_entry_renewal(wire, verify_service, api_key,
                                                                  issued, state):
    service, hook = wire("repository", "update_token")
    expires_at = unix_now() + 10
    state.set_row(expires_at=expires_at)
    state.set_entry(expires_at=expires_at, ttl=10)
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_and_get_user_id(api_key, issued.token)
    assert hook.revocation is None
    assert_revoked_for_good(verify_service, api_key, issued, state)


def test_a_stale_entry_does_not_survive_a_renewal(verify_service, api_key, issued, state):
    # An entry that still says "not revoked" although the row is revoked (left by some
    # writer in between) lets a verification through only until the token is due for
    # renewal; the renewal then finds the row revoked and removes the entry.
    expires_at = unix_now() + 10
    state.set_row(expires_at=expires_at, is_revoked=True)
    state.set_entry(expires_at=expires_at, ttl=10)
    with pytest.raises(UnauthorizedException):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert_revoked_for_good(verify_service, api_key, issued, state)


def test_stress_no_verification_succeeds_once_the_revocation_has_settled(
        verify_service, revoke_service, api_key, issued, state, settings):
    """Verifier threads hammer one token while a chaos thread keeps forcing cache misses,
    refills and renewals (short lifetime, expiry pulled in) and another thread revokes it."""
    settings.auth_access_token_expire_minutes = 1  # renewal whenever fewer than 30 s are left
    stop = threading.Event()
    revoked_at: list[float] = []
    results: list[tuple[float, float, bool]] = []
    errors: list[BaseException] = []
    lock = threading.Lock()

    def verifier():
        while not stop.is_set():
            start = time.monotonic()
            try:
                verify_service.verify_token_and_get_user_id(api_key, issued.token)
                ok = True
            except UnauthorizedException:
                ok = False
            except BaseException as e:  # anything else fails the test
                errors.append(e)
                return
            with lock:
                results.append((start, time.monotonic(), ok))

    def chaos():
        while not stop.is_set():
            state.set_row(expires_at=unix_now() + 5)  # never touches the revocation flag
            state.drop_entry()
            time.sleep(0.002)

    threads = [threading.Thread(target=verifier) for _ in range(6)]
    threads.append(threading.Thread(target=chaos))
    for t in threads:
        t.start()
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with lock:
                if sum(ok for *_, ok in results) >= 50:
                    break
            time.sleep(0.01)
        revoke_service.revoke_token(api_key, issued.token)
        revoked_at.append(time.monotonic())
        time.sleep(0.5)
    finally:
        stop.set()
        for t in threads:
            t.join(10)

    assert not errors, errors
    done = revoked_at[0]
    before = [r for r in results if r[1] < done]
    assert sum(ok for *_, ok in before) >= 50
    # Verifications still running when the revocation returned may each have written the
    # entry back from a state read before it; each deletes what it wrote before it ends
    # (until then another caller may read that entry). Once they have ended, nothing is
    # accepted any more.
    settled = max([end for start, end, _ in results if start < done], default=done)
    after = [r for r in results if r[0] > settled]
    assert after, "no verification ran after the revocation settled"
    assert [r for r in after if r[2]] == []
    assert settled - done < 5
    assert_revoked_for_good(verify_service, api_key, issued, state)
