"""Once revoke_token has returned True, no verification that starts afterwards accepts the
token: not while other verifications race the revocation, and not when such a racing
verification fails or dies after it wrote the token's cache entry back from a state it read
before the revocation.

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

from vemo_core.authentication.token.service import VerifyTokenService
from vemo_core.exception import UnauthorizedException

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


def assert_refused_for_good(verify_service, api_key, issued, state):
    for _ in range(LATER_CALLS):
        with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
            verify_service.verify_token_and_get_user_id(api_key, issued.token)
    assert state.entry() is None and state.row()[0] is True


@pytest.fixture
def racing(store, redis_db, clients, create_service, revoke_service, api_key, issued):
    """make(path, fault): a verification service that stops at the path's row access,
    revokes `issued` there (the result goes to the returned list) and meets `fault` after
    writing the entry."""
    made = []

    def make(path: str, fault: str):
        revoked = []

        def revoke():
            revoked.append(revoke_service.revoke_token(api_key, issued.token))

        race = Race(after=PATHS[path], fault=fault, pause=revoke)
        cache = RacingCache(host=redis_db.host, port=redis_db.port, db=redis_db.db)
        made.append(cache)
        repository = RacingRepository(store)
        cache.race = repository.race = race
        return VerifyTokenService(clients, cache, create_service, repository), race, revoked

    yield make
    for cache in made:
        cache.client.close()


# What the racing verification itself gives, and whether the entry it wrote back is still
# there when it ends. It started before the revocation, so accepting it is allowed; what
# matters is that the entry it leaves is harmless.
@pytest.mark.parametrize("path, fault, outcome, stale_entry_left", [
    ("refill", FINISHES, "refused", False),
    ("refill", DATABASE_DOWN, "refused", False),
    ("refill", REPLY_LOST, redis.ConnectionError, True),
    ("refill", CACHE_DOWN, redis.ConnectionError, True),
    ("renewal", FINISHES, "accepted", True),
    ("renewal", DATABASE_DOWN, "accepted", True),
    ("renewal", REPLY_LOST, redis.ConnectionError, True),
    ("renewal", CACHE_DOWN, "accepted", True),
])
def test_a_racing_verification_that_writes_the_entry_back(racing, verify_service, api_key, issued,
                                                          state, path, fault, outcome,
                                                          stale_entry_left):
    service, race, revoked = racing(path, fault)
    prepare(path, state)

    if isinstance(outcome, type):
        with pytest.raises(outcome):
            service.verify_token_and_get_user_id(api_key, issued.token)
    elif outcome == "refused":
        with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
            service.verify_token_and_get_user_id(api_key, issued.token)
    else:
        assert service.verify_token_and_get_user_id(api_key, issued.token) == issued.user_id

    assert revoked == [True]
    # The write happened after the revocation; no database access follows it.
    assert race.events[0] == "entry written"
    assert not [e for e in race.events if e.startswith(("get_token", "update_token"))]
    if stale_entry_left:
        assert json.loads(state.entry())["is_revoked"] is False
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
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        service.verify_token_and_get_user_id(api_key, issued.token)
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
