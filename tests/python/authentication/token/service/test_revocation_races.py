"""Once revoke_token has returned True, no verification that starts afterwards accepts the
token: not while other verifications race the revocation, not when such a racing
verification fails or dies after it wrote the token's cache entry back from a state it read
before the revocation, not when the cache server restarts empty in between, and not when the
row's expiry lies further away than today's token lifetime.

The interleavings are forced with host wrappers around the repository and the cache
service (revocation_worker.py); the stress tests let processes and threads race for real.
"""

from __future__ import annotations

import json
import queue
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import redis

import services
from vemo_core.authentication.token.service import VerifyTokenService
from vemo_core.exception import DatabaseConnectionException, UnauthorizedException

from ....conftest import RedisDB
from ..conftest import SECRET_KEY, unix_now
from .revocation_worker import (CACHE_DOWN, DATABASE_DOWN, FINISHES, REPLY_LOST, Race,
                                RacingCache, RacingRepository)

WORKER = Path(__file__).with_name("revocation_worker.py")
LATER_CALLS = 3

# The racing verification: which of its row accesses the revocation follows, and how the
# entry is prepared for it.
PATHS = {
    # a cache miss: the row is read, the revocation runs, the row's state is written back
    "refill": "get_token",
    # a hit due for renewal: the row's expiry is moved, the revocation runs, the entry is
    # overwritten with the state held before the revocation
    "renewal": "update_token",
}


def prepare(path: str, state) -> None:
    if path == "refill":
        state.drop_entry()
    else:
        expires_at = unix_now() + 10  # fewer than half a lifetime left: renewal is due
        state.set_row(expires_at=expires_at)
        state.set_entry(expires_at=expires_at, ttl=10)


def refused(service, api_key, issued):
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_and_get_user_id(api_key, issued.token)


def assert_refused_for_good(verify_service, api_key, issued, state):
    for _ in range(LATER_CALLS):
        refused(verify_service, api_key, issued)
    assert state.entry() is None and state.row()[0] is True


@pytest.fixture
def racing(store, redis_db, clients, create_service, revoke_service, api_key, issued):
    """make(path, fault, then=None): a verification service that stops at the path's row
    access, revokes `issued` there (the result goes to the returned list), then calls
    `then`, and meets `fault` after writing the entry."""
    made = []

    def make(path: str, fault: str, then=None):
        revoked = []

        def revoke():
            revoked.append(revoke_service.revoke_token(api_key, issued.token))
            if then is not None:
                then()

        race = Race(after=PATHS[path], fault=fault, pause=revoke)
        cache = RacingCache(host=redis_db.host, port=redis_db.port, db=redis_db.db)
        made.append(cache)
        repository = RacingRepository(store)
        cache.race = repository.race = race
        return VerifyTokenService(clients, cache, create_service, repository), race, revoked

    yield make
    for cache in made:
        cache.client.close()


# What the racing verification meets after writing the entry back: what it gives, and what it
# does after the write. It started before the revocation, so accepting it would be allowed;
# its confirming row read finds the row revoked and takes the entry back. A fault that stops
# it before that leaves the stale entry, which the revocation marker makes harmless.
FAULTS = {
    FINISHES: ("refused", ["get_token"]),
    DATABASE_DOWN: (DatabaseConnectionException, ["get_token failed"]),
    REPLY_LOST: (redis.ConnectionError, []),
    CACHE_DOWN: (redis.ConnectionError, ["get_token", "delete failed"]),
}


def run_racing(service, api_key, issued, fault):
    outcome = FAULTS[fault][0]
    if outcome == "refused":
        refused(service, api_key, issued)
    else:
        with pytest.raises(outcome):
            service.verify_token_and_get_user_id(api_key, issued.token)


@pytest.mark.parametrize("fault", FAULTS)
@pytest.mark.parametrize("path", PATHS)
def test_a_racing_verification_that_writes_the_entry_back(racing, verify_service, api_key, issued,
                                                          state, path, fault):
    service, race, revoked = racing(path, fault)
    prepare(path, state)
    run_racing(service, api_key, issued, fault)
    assert revoked == [True]
    assert race.events == ["entry written", *FAULTS[fault][1]]
    if fault == FINISHES:
        assert state.entry() is None
    else:
        assert json.loads(state.entry())["is_revoked"] is False
    assert_refused_for_good(verify_service, api_key, issued, state)


@pytest.mark.parametrize("fault", [DATABASE_DOWN, CACHE_DOWN])
def test_a_stale_entry_ends_before_the_marker_whatever_the_rows_expiry(
        racing, settings, verify_service, api_key, issued, state, fault):
    # Issued under a 30-day lifetime, the setting is now a minute. The racing refill writes
    # the entry back, and what would take it back fails: the entry must not outlive the
    # marker, although the row's expiry is 30 days away.
    settings.auth_access_token_expire_minutes = 1
    expires_at = unix_now() + 30 * 24 * 3600
    state.set_row(expires_at=expires_at)
    state.drop_entry()
    service, race, revoked = racing("refill", fault)
    run_racing(service, api_key, issued, fault)
    assert revoked == [True]
    assert json.loads(state.entry()) == {"is_revoked": False, "expires_at": expires_at}
    entry_ttl, marker_ttl = state.pttl(state.key), state.pttl(state.marker_key)
    assert 0 < entry_ttl <= 60_000 < marker_ttl
    assert_refused_for_good(verify_service, api_key, issued, state)


@pytest.mark.parametrize("after, renewal_due", [("get token", False),
                                                ("get token_revoked", True)],
                         ids=["after the entry read", "after the marker read, renewal due"])
def test_a_revocation_between_a_verifications_reads(racing, verify_service, api_key, issued,
                                                    state, after, renewal_due):
    service, race, revoked = racing("refill", FINISHES)
    race.after = after
    expires_at = unix_now() + (10 if renewal_due else 3600)
    state.set_row(expires_at=expires_at)
    state.set_entry(expires_at=expires_at, ttl=10)
    refused(service, api_key, issued)
    assert revoked == [True]
    assert state.row() == (True, expires_at)  # a renewal neither cleared nor extended it
    assert_refused_for_good(verify_service, api_key, issued, state)


@pytest.mark.parametrize("path", PATHS)
def test_a_racing_verification_whose_process_dies_after_writing_the_entry(
        redis_db, auth_database_url, settings, revoke_service, verify_service, api_key, issued,
        state, path):
    prepare(path, state)
    config = {"database_url": auth_database_url, "secret_key": SECRET_KEY,
              "redis": [redis_db.host, redis_db.port, redis_db.db], "api_key": api_key,
              "token": issued.token, "after": PATHS[path]}
    child = subprocess.Popen([sys.executable, str(WORKER), "race", json.dumps(config)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "paused"
        assert revoke_service.revoke_token(api_key, issued.token) is True
        child.stdin.write("go\n")
        child.stdin.flush()
        assert child.wait(60) == 0 and child.stdout.read() == ""
    finally:
        child.kill()
        child.wait()
    assert json.loads(state.entry())["is_revoked"] is False  # it wrote the entry, then died
    assert_refused_for_good(verify_service, api_key, issued, state)


# ------------------------------------------------------------------ cache loses its data


@pytest.fixture(scope="module")
def restartable_redis():
    with services.restartable_redis() as server:
        yield server


class TestTheCacheRestartsEmpty:
    """The cache server restarts empty (no persistence, as a cache is often run) after
    revoke_token returned and before the racing verification writes the entry back: the
    marker is lost, and the row alone must hold."""

    @pytest.fixture
    def redis_db(self, restartable_redis):
        # Every service and client of these tests talks to the test's own server.
        client = redis.Redis(host=restartable_redis.host, port=restartable_redis.port)
        try:
            client.flushdb()
        finally:
            client.close()
        return RedisDB(restartable_redis.host, restartable_redis.port, 0)

    @pytest.mark.parametrize("path", PATHS)
    def test_the_row_refuses_the_token(self, racing, restartable_redis, verify_service, api_key,
                                       issued, state, path):
        service, race, revoked = racing(path, FINISHES, then=restartable_redis.restart)
        prepare(path, state)
        refused(service, api_key, issued)
        assert revoked == [True]
        assert race.events == ["entry written", "get_token"]
        assert state.marker() is None  # lost in the restart
        assert_refused_for_good(verify_service, api_key, issued, state)

    @pytest.mark.xfail(strict=True, reason=(
        "out of reach: the cache holds nothing but the stale entry until its writer's "
        "confirming row read, and a cache hit reads no row"))
    @pytest.mark.parametrize("path", PATHS)
    def test_a_call_between_the_late_write_and_its_confirmation(
            self, racing, restartable_redis, verify_service, api_key, issued, state, path):
        service, race, revoked = racing(path, FINISHES, then=restartable_redis.restart)
        later = []

        def call():
            try:
                verify_service.verify_token_and_get_user_id(api_key, issued.token)
                later.append("accepted")
            except UnauthorizedException:
                later.append("refused")

        race.on_write = call
        prepare(path, state)
        refused(service, api_key, issued)
        assert revoked == [True]
        assert later == ["refused"]


# ---------------------------------------------------------------------------- stress

PROCESSES = 4
THREADS = 4
ROUNDS = 30


class Worker:
    """A stress worker process (revocation_worker.py stress) and the lines it says."""

    def __init__(self, config: dict):
        self.process = subprocess.Popen([sys.executable, str(WORKER), "stress", json.dumps(config)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines: queue.Queue[str] = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put("<exit>")

    def send(self, line: str) -> None:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def expect(self, wanted: str, timeout: float = 120) -> None:
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                pytest.fail(f"a worker did not say {wanted!r} in {timeout} s")
            if line == wanted:
                return
            if line == "<exit>":
                pytest.fail(f"a worker ended (exit {self.process.wait()}) before {wanted!r}")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


@pytest.mark.parametrize("lifetime_minutes, pull_in", [(None, False), (1, True)],
                         ids=["default lifetime", "renewal on most calls"])
def test_stress_no_call_started_after_the_revocation_is_accepted(
        tmp_path, redis_db, auth_database_url, settings, create_service, revoke_service, api_key,
        client_id, user, lifetime_minutes, pull_in):
    """PROCESSES x THREADS verifiers hammer one token while it is revoked, ROUNDS times (a
    new token each round). A round's revocation is followed until every worker has ended
    calls that started after revoke_token returned; every call is timed on the system-wide
    monotonic clock."""
    base = {"database_url": auth_database_url, "secret_key": SECRET_KEY,
            "redis": [redis_db.host, redis_db.port, redis_db.db], "api_key": api_key,
            "client_id": str(client_id), "user_id": str(user.id), "threads": THREADS,
            "lifetime_minutes": lifetime_minutes, "pull_in": pull_in}
    workers = [Worker(dict(base, records=str(tmp_path / f"worker{i}.json")))
               for i in range(PROCESSES)]
    revoked_at = {}
    try:
        for worker in workers:
            worker.expect("ready")
        for round_ in range(ROUNDS):
            issued = create_service.create_token(user)
            for worker in workers:
                worker.send(f"token {round_} {issued.token} {issued.id}")
            for worker in workers:
                worker.expect(f"accepted {round_}")
            for worker in workers:
                worker.send(f"revoking {round_}")
            for worker in workers:
                worker.expect(f"calm {round_}")
            assert revoke_service.revoke_token(api_key, issued.token) is True
            revoked_at[round_] = time.monotonic_ns()
            for worker in workers:
                worker.send(f"revoked {round_} {revoked_at[round_]}")
            for worker in workers:
                worker.expect(f"settled {round_}")
        for worker in workers:
            worker.send("stop")
        for worker in workers:
            worker.expect("done")
    finally:
        for worker in workers:
            worker.close()

    reports = [json.loads((tmp_path / f"worker{i}.json").read_text()) for i in range(PROCESSES)]
    records = [tuple(r) for report in reports for r in report["records"]]
    unexpected = [r for r in records if r[3] not in ("accepted", "refused")]
    assert unexpected == []
    late = [r for r in records if r[3] == "accepted" and r[1] > revoked_at[r[0]]]
    assert late == [], f"{len(late)} calls that started after revoke_token returned were accepted"
    after = [r for r in records if r[1] > revoked_at[r[0]]]
    assert len(after) >= ROUNDS * PROCESSES
    if pull_in:
        for report in reports:
            assert report["renewals"] >= ROUNDS


def test_without_its_marker_a_stale_entry_is_still_never_renewed(verify_service, api_key, issued,
                                                                 state):
    # An entry that says "not revoked" over a revoked row, with no marker (evicted, say):
    # it lets calls through until the token is due for renewal, which then finds the row
    # revoked, removes the entry and refuses the token.
    expires_at = unix_now() + 10
    state.set_row(expires_at=expires_at, is_revoked=True)
    state.set_entry(expires_at=expires_at, ttl=10)
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert state.row() == (True, expires_at)
    assert_refused_for_good(verify_service, api_key, issued, state)
