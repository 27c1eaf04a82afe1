"""Helpers of the revocation race tests.

Host wrappers around the token repository and the cache service that stop a verification
at a chosen point (so a revocation can run there), record what the verification does after
that, and inject a fault once it has written the token's cache entry; and the worker process
of the tests that need other processes:

    python revocation_worker.py race CONFIG    one verification that stops after its row
                                               read, waits for "go" on stdin, writes the
                                               entry and exits at once
    python revocation_worker.py stress CONFIG  threads verifying the token of the current
                                               round until "stop" (protocol below)

CONFIG is a JSON object (see `services_from`).
"""

from __future__ import annotations

import json
import os
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Callable

import redis

from vemo_core.authentication.token.repository.sqlalchemy.repository import (
    SqlAlchemyTokenRepository)
from vemo_core.cache.redis import RedisCacheService
from vemo_core.exception import DatabaseConnectionException, UnauthorizedException

# What can happen to a racing verification once it has written the entry back.
FINISHES = "finishes"                # nothing: it goes on normally
DATABASE_DOWN = "database down"      # every later repository call raises
REPLY_LOST = "reply lost"            # the write is applied, its reply never arrives
CACHE_DOWN = "cache down"            # every later cache call raises
EXITS = "exits"                      # its process ends right after the write


@dataclass
class Race:
    """Stops a verification once, right after the call `after` returned, by calling
    `pause`: a repository call ("get_token": the row read before a refill;
    "update_token": the renewal's row update) or a cache read ("get token": the entry;
    "get token_revoked": the revocation marker). The fault applies to the entry write
    that follows; `on_write`, if given, is called once right after that write, before the
    fault. `events` lists what follows the pause: "entry written", each repository call
    ("get_token", "update_token") and each failed call ("... failed")."""

    after: str
    pause: Callable[[], None] | None
    fault: str = FINISHES
    on_write: Callable[[], None] | None = None
    database_down: bool = False
    cache_down: bool = False
    events: list[str] = field(default_factory=list)


class RacingRepository(SqlAlchemyTokenRepository):
    race: Race | None = None

    def _call(self, name, *args):
        race = self.race
        if race is None:
            return getattr(super(), name)(*args)
        if race.database_down:
            race.events.append(f"{name} failed")
            raise DatabaseConnectionException(
                "Database connection error: server closed the connection unexpectedly")
        after_pause = race.pause is None
        result = getattr(super(), name)(*args)
        if after_pause:
            race.events.append(name)
        elif race.after == name:
            pause, race.pause = race.pause, None
            pause()
        return result

    def get_token(self, client_id, user_id, token_id):
        return self._call("get_token", client_id, user_id, token_id)

    def update_token(self, token):
        return self._call("update_token", token)


class RacingCache(RedisCacheService):
    race: Race | None = None

    def _check(self, name):
        race = self.race
        if race is not None and race.cache_down:
            race.events.append(f"{name} failed")
            raise redis.ConnectionError("Error 111 connecting to the cache. Connection refused.")

    def get(self, key, clazz=None):
        self._check("get")
        result = super().get(key, clazz)
        race = self.race
        if race is not None and race.after == "get " + key.split("::")[0] and race.pause:
            pause, race.pause = race.pause, None
            pause()
        return result

    def delete(self, key):
        self._check("delete")
        return super().delete(key)

    def set(self, key, value, ttl=None):
        self._check("set")
        super().set(key, value, ttl)
        race = self.race
        if race is None or race.pause is not None or not key.startswith("token::"):
            return
        race.events.append("entry written")
        if race.on_write is not None:
            on_write, race.on_write = race.on_write, None
            on_write()
        if race.fault == REPLY_LOST:
            raise redis.ConnectionError("Connection closed by server.")
        if race.fault == DATABASE_DOWN:
            race.database_down = True
        elif race.fault == CACHE_DOWN:
            race.cache_down = True
        elif race.fault == EXITS:
            os._exit(0)


# ------------------------------------------------------------------- worker process


def services_from(config: dict):
    """The verification service of a worker: the settings of `config` ("database_url",
    "secret_key", "lifetime_minutes"), the racing repository and cache on its servers
    ("redis": [host, port, db])."""
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository)
    from vemo_core.authentication.client.service import ClientAwareService
    from vemo_core.authentication.config import AuthenticationDbSettings
    from vemo_core.authentication.database import SQLAlchemySQLDataStore
    from vemo_core.authentication.token.service import CreateTokenService, VerifyTokenService

    AuthenticationDbSettings(database_authentication_url=config["database_url"],
                             auth_secret_key=config["secret_key"],
                             auth_access_token_expire_minutes=config.get("lifetime_minutes"))
    store = SQLAlchemySQLDataStore(engine_or_url=config["database_url"])
    host, port, db = config["redis"]
    cache = RacingCache(host=host, port=port, db=db)
    repository = RacingRepository(store)
    clients = ClientAwareService(SqlAlchemyClientRepository(store))
    verify = VerifyTokenService(clients, cache, CreateTokenService(cache, repository), repository)
    return store, cache, repository, verify


def say(line: str) -> None:
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def race(config: dict) -> int:
    """One racing verification whose process ends right after it wrote the entry."""
    _, cache, repository, verify = services_from(config)

    def pause():
        say("paused")
        if sys.stdin.readline().strip() != "go":
            os._exit(2)

    cache.race = repository.race = Race(after=config["after"], pause=pause, fault=EXITS)
    try:
        verify.verify_token_and_get_user_id(config["api_key"], config["token"])
    except Exception as e:  # noqa: BLE001 - reported to the test
        say(f"raised {type(e).__name__}: {e}")
        return 3
    say("returned")
    return 3


def stress(config: dict) -> int:
    """Threads verify the current round's token, each call timed on the system-wide
    monotonic clock. Commands on stdin, one per line:

        token ROUND JWT ID    verify this token from now on
        revoking ROUND        the token of ROUND is about to be revoked; say "calm ROUND"
        revoked ROUND NS      the token of ROUND was revoked; revoke_token returned at NS
        stop                  finish, write the records to config["records"], say "done"

    Lines said on stdout: "ready"; "accepted ROUND" at the first accepted call of a round;
    "settled ROUND" once `settle_calls` calls that started after the revocation of ROUND
    have ended.

    With config["pull_in"], every call of a round until "revoking" first moves the row's
    expiry to five seconds from now and deletes the entry, so that the call renews the
    token (the lifetime is a minute); the calls in flight when the revocation starts are
    renewals. Later calls leave the entry alone: deleting it would hide an entry written
    back by a racing verification.
    """
    from datetime import datetime

    from sqlalchemy import text

    store, cache, repository, verify = services_from(config)
    api_key = config["api_key"]
    settle_calls = config.get("settle_calls", 4)
    host, port, db = config["redis"]
    lock = threading.Lock()
    current: list = [None]  # (round, jwt, token id, entry key)
    revoked_at: dict[int, int] = {}
    after_revocation: dict[int, int] = {}
    accepted_rounds: set[int] = set()
    calm_rounds: set[int] = set()
    records: list[tuple] = []
    renewals = [0]
    stop = threading.Event()

    original_update = repository.update_token

    def counting_update(token):
        with lock:
            renewals[0] += 1
        return original_update(token)

    repository.update_token = counting_update

    def pull_in(plain, conn, token_id, key):
        conn.execute(text("UPDATE tokens SET expires_at = :e WHERE id = :id"),
                     {"e": int(datetime.now().timestamp()) + 5, "id": token_id})
        conn.commit()
        plain.delete(key)

    def verifier():
        plain = redis.Redis(host=host, port=port, db=db)
        with store.engine.connect() as conn:
            while not stop.is_set():
                with lock:
                    now_current = current[0]
                    calm = now_current is not None and now_current[0] in calm_rounds
                if now_current is None:
                    time.sleep(0.001)
                    continue
                round_, token, token_id, key = now_current
                if config.get("pull_in") and not calm:
                    pull_in(plain, conn, token_id, key)
                start = time.monotonic_ns()
                try:
                    verify.verify_token_and_get_user_id(api_key, token)
                    outcome = "accepted"
                except UnauthorizedException as e:
                    outcome = "refused" if str(e) == "Token not found." else f"refused: {e}"
                except Exception as e:  # noqa: BLE001 - recorded, the test fails on it
                    outcome = f"{type(e).__name__}: {e}"
                end = time.monotonic_ns()
                with lock:
                    records.append((round_, start, end, outcome))
                    if outcome == "accepted" and round_ not in accepted_rounds:
                        accepted_rounds.add(round_)
                        say(f"accepted {round_}")
                    if round_ in revoked_at and start > revoked_at[round_]:
                        after_revocation[round_] = after_revocation.get(round_, 0) + 1
                        if after_revocation[round_] == settle_calls:
                            say(f"settled {round_}")
        plain.close()

    threads = [threading.Thread(target=verifier) for _ in range(config["threads"])]
    for t in threads:
        t.start()
    say("ready")
    for line in sys.stdin:
        command, *args = line.split()
        if command == "token":
            round_, token, token_id = int(args[0]), args[1], args[2]
            key = f"token::{config['client_id']}::{config['user_id']}::{token_id}"
            with lock:
                current[0] = (round_, token, token_id, key)
        elif command == "revoking":
            with lock:
                calm_rounds.add(int(args[0]))
            say(f"calm {args[0]}")
        elif command == "revoked":
            with lock:
                revoked_at[int(args[0])] = int(args[1])
        elif command == "stop":
            break
    stop.set()
    for t in threads:
        t.join()
    with open(config["records"], "w") as f:
        json.dump({"records": records, "renewals": renewals[0]}, f)
    say("done")
    return 0


if __name__ == "__main__":
    mode, config = sys.argv[1], json.loads(sys.argv[2])
    sys.exit({"race": race, "stress": stress}[mode](config))
