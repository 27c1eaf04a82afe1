"""The published authentication services while their PostgreSQL server crashes.

A throwaway server of this module's own is stopped in immediate mode (every
connection cut, as in a crash) and started again while threads keep verifying
tokens, logging users in, revoking tokens and creating users through the
services that init_auth_services publishes. What must hold:

- a failing call raises only the library's DatabaseConnectionException, never
  an error of SQLAlchemy or of the database driver, and its cause is logged
  once ("An error occurred: %s");
- nothing whose call returned is lost: every created user and every revocation
  is still there after the restart;
- every kind of call succeeds again once the server is back.

The phases are driven by what the calls did, not by the clock: the crash
comes once every kind of call has succeeded, the restart once every kind has
failed while the server was down, and the load stops once every kind has
succeeded again after the restart. Every wait and every worker's loop is
bounded. The inputs are chosen so that no lookup may legitimately fail (the
client, users and tokens exist, identifiers are new, a revoked token is never
verified during the load), so DatabaseConnectionException is the only failure
a call may have. A revocation that failed is tried again on the same token,
and once the prepared tokens are used up a worker revokes its last one again
(revoking twice returns True both times), so no supply runs out.
"""

from __future__ import annotations

import logging
import threading
import time
import uuid
from dataclasses import dataclass, field

import pytest

import services
import vemo_core.authentication.service as published
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.cache.config import CacheSettings

from .conftest import forget_settings

SIGNING_KEY = "crash-test-signing-key-0123456789abcdef"
KINDS = ("verify", "login", "revoke", "create_user")
THREADS_PER_KIND = 2
# Never reached while a phase waits at most PHASE_TIMEOUT, given the pauses below:
# it only guarantees that every loop ends.
MAX_CALLS_PER_THREAD = 20000
REVOCABLE_TOKENS = 100
SUCCESSES_NEEDED = 3  # of every kind, before the crash and after the restart
DOWN_AT_LEAST = 1.0  # seconds the server stays down once every kind has failed
PHASE_TIMEOUT = 60.0
PAUSE_AFTER_SUCCESS = 0.01
PAUSE_AFTER_FAILURE = 0.05


@pytest.fixture(scope="module")
def crashing_server():
    """A PostgreSQL server of this module's own, which the test stops and starts; a
    commit that returned survives its crash."""
    with services.postgres_cluster("vemo_crash", durable_commits=True) as cluster:
        yield cluster


@pytest.fixture
def auth(crashing_server, redis_db, redis_client, monkeypatch, encryption_env):
    """init_auth_services on the crashing server and the test's Redis db; yields the
    module that publishes the services. Settings singletons, published services and
    the adapter's engine are put back afterwards."""
    from vemo_core.authentication import init_auth_services
    from vemo_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore

    saved = {name: getattr(published, name) for name in vars(published)
             if name.endswith("_service") or name == "_initialized"}
    engine_before = DatabaseAdapter.engine
    forget_settings(monkeypatch, SIGNING_KEY)
    init_auth_services(AuthenticationDbSettings(database_authentication_url=crashing_server.url),
                       CacheSettings(redis_host=redis_db.host, redis_port=redis_db.port, redis_db=redis_db.db))
    engine = DatabaseAdapter.engine
    try:
        yield published
    finally:
        engine.dispose()
        for name, value in saved.items():
            setattr(published, name, value)
        if engine_before is not None:
            SQLAlchemySQLDataStore(engine_or_url=engine_before)


@dataclass
class Outcome:
    kind: str
    started: str  # the phase when the call began
    ended: str  # the phase when it returned or raised
    error: BaseException | None


@dataclass
class Load:
    """The calls of every worker, what they returned, and the phase of the server."""

    auth: object
    api_key: str
    verified: list  # (user id, token) pairs that are verified, never revoked
    logins: list  # (identifier, user key) pairs that log in
    revocable: list  # tokens to revoke
    phase: str = "before"
    lock: threading.Lock = field(default_factory=threading.Lock)
    outcomes: list[Outcome] = field(default_factory=list)
    created: list = field(default_factory=list)  # users whose creation returned
    revoked: list = field(default_factory=list)  # tokens whose revocation returned True
    revoking: dict = field(default_factory=dict)  # worker -> the token it revokes next
    stop: threading.Event = field(default_factory=threading.Event)

    def call(self, kind: str, worker: int, n: int):
        services_ = self.auth
        if kind == "verify":
            user_id, token = self.verified[(worker + n) % len(self.verified)]
            assert services_.verify_token_service.verify_token_and_get_user_id(self.api_key, token) == user_id
        elif kind == "login":
            identifier, key = self.logins[(worker + n) % len(self.logins)]
            assert services_.authenticate_user_service.authenticate_user(self.api_key, identifier, key).token
        elif kind == "revoke":
            with self.lock:
                if worker not in self.revoking:
                    self.revoking[worker] = self.revocable.pop() if self.revocable else self.revoked[-1]
                token = self.revoking[worker]
            assert services_.revoke_token_service.revoke_token(self.api_key, token) is True
            with self.lock:
                self.revoked.append(token)
                if self.revocable:
                    self.revoking[worker] = self.revocable.pop()
        else:
            identifier = f"crash-{worker}-{n}-{uuid.uuid4().hex[:8]}@example.com"
            user = services_.create_user_service.create_user(self.api_key, identifier)
            with self.lock:
                self.created.append((user.id, identifier))

    def worker(self, kind: str, worker: int):
        for n in range(MAX_CALLS_PER_THREAD):
            if self.stop.is_set():
                return
            started = self.phase
            try:
                self.call(kind, worker, n)
                error = None
            except BaseException as e:  # noqa: BLE001 - every failure is judged by the test
                error = e
            with self.lock:
                self.outcomes.append(Outcome(kind, started, self.phase, error))
            time.sleep(PAUSE_AFTER_FAILURE if error else PAUSE_AFTER_SUCCESS)

    def counts(self, predicate) -> dict[str, int]:
        with self.lock:
            outcomes = list(self.outcomes)
        return {kind: sum(1 for o in outcomes if o.kind == kind and predicate(o)) for kind in KINDS}

    def wait_until(self, what: str, predicate, needed: int = 1):
        deadline = time.monotonic() + PHASE_TIMEOUT
        while True:
            counts = self.counts(predicate)
            if all(c >= needed for c in counts.values()):
                return
            assert time.monotonic() < deadline, f"not every kind of call {what} within {PHASE_TIMEOUT} s: {counts}"
            time.sleep(0.01)


def prepare(auth) -> Load:
    """A client, users that log in, tokens to verify and tokens to revoke."""
    client = auth.create_client_service.create_client("crash-client")
    api_key = client.api_key
    logins, verified = [], []
    for i in range(4):
        identifier = f"member-{i}@example.com"
        user = auth.create_user_service.create_user(api_key, identifier)
        logins.append((identifier, user.secret))
        token = auth.authenticate_user_service.authenticate_user(api_key, identifier, user.secret)
        verified.append((user.id, token.token))
    owner = auth.get_user_service.get_user(api_key, verified[0][0])
    revocable = [auth.create_token_service.create_token(owner).token for _ in range(REVOCABLE_TOKENS)]
    return Load(auth, api_key, verified, logins, revocable)


def test_a_crash_and_restart_under_load(auth, crashing_server, redis_client, caplog):
    from vemo_core.exception import DatabaseConnectionException, UnauthorizedException

    load = prepare(auth)
    caplog.set_level(logging.WARNING)
    threads = [threading.Thread(target=load.worker, args=(kind, i), name=f"{kind}-{i}")
               for kind in KINDS for i in range(THREADS_PER_KIND)]
    for thread in threads:
        thread.start()
    try:
        load.wait_until("succeeded before the crash", lambda o: o.error is None and o.ended == "before",
                        SUCCESSES_NEEDED)
        load.phase = "crashing"
        crashing_server.stop("immediate")
        load.phase = "down"
        load.wait_until("failed while the server was down",
                        lambda o: o.started == "down" and isinstance(o.error, DatabaseConnectionException))
        time.sleep(DOWN_AT_LEAST)
        load.phase = "restarting"
        crashing_server.start()
        load.phase = "after"
        load.wait_until("succeeded after the restart", lambda o: o.error is None and o.started == "after",
                        SUCCESSES_NEEDED)
    finally:
        load.stop.set()
        if not crashing_server.running:
            crashing_server.start()
        for thread in threads:
            thread.join(PHASE_TIMEOUT)
    assert not [t.name for t in threads if t.is_alive()]

    # Only the library's exception, each with its cause logged once.
    failures = [o for o in load.outcomes if o.error is not None]
    foreign = [(o.kind, o.started, type(o.error).__module__ + "." + type(o.error).__qualname__, str(o.error)[:200])
               for o in failures if type(o.error) is not DatabaseConnectionException]
    assert foreign == [], f"{len(foreign)} of {len(failures)} failed calls raised something else"
    logged = [r for r in caplog.records if r.name == "root" and r.levelno == logging.ERROR]
    for o in failures:
        cause = o.error.__cause__
        assert cause is not None and str(o.error) == f"Database connection error: {cause}"
        assert [r.msg for r in logged if r.args and r.args[0] is cause] == ["An error occurred: %s"]

    # Nothing whose call returned is lost. A revoked token stays refused with the
    # cache and without it (then the row decides).
    assert load.created and load.revoked
    for user_id, identifier in load.created:
        user = auth.get_user_service.get_user(load.api_key, user_id)
        assert user is not None and user.identifier == identifier
    for flush in (False, True):
        if flush:
            redis_client.flushdb()
        for token in dict.fromkeys(load.revoked):
            with pytest.raises(UnauthorizedException):
                auth.verify_token_service.verify_token_and_get_user_id(load.api_key, token)

    # Every kind of call works again.
    for kind in KINDS:
        load.call(kind, worker=99, n=0)
