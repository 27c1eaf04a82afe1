"""The user services on real PostgreSQL and Redis, wired by init_auth_services.

- authenticate_user and create_user: time per call and the share of it spent in Argon2
  (the hash service's verify and hash, timed inside the calls). Both are dominated by
  Argon2 by design; no baseline.
- get_user_complete against the same steps written in plain Python on the same
  collaborators (client lookup by API key, user lookup, integration listing, models):
  goal at most 1.05x the plain time. Each call makes three database round trips, whose
  jitter is larger than the difference, so the two sides are also timed call by call,
  interleaved, and the median decides.

Run: .venv/bin/python bench/bench_user_services.py
With VEMO_TEST_DATABASE_URL / VEMO_TEST_REDIS_URL set, those servers are used (a
database of its own is created on the PostgreSQL server and dropped afterwards);
otherwise throwaway servers are started and stopped.
"""

from __future__ import annotations

import base64
import contextlib
import os
import sys
import time
import uuid
from pathlib import Path

from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import benchlib  # noqa: E402
import services  # noqa: E402

GOAL = 1.05
PAIRED_CALLS = 5000
ARGON2_CALLS = 20


@contextlib.contextmanager
def own_database(server_url: str):
    """A new database on the server of `server_url`, dropped on exit."""
    name = f"vemo_bench_{uuid.uuid4().hex[:12]}"
    admin = create_engine(server_url, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as conn:
            conn.execute(text(f'CREATE DATABASE "{name}"'))
        try:
            yield make_url(server_url).set(database=name).render_as_string(hide_password=False)
        finally:
            with admin.connect() as conn:
                conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = :n AND pid <> pg_backend_pid()"), {"n": name})
                conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
    finally:
        admin.dispose()


class TimedHasher:
    """Wraps the settings' hash service and adds up the time spent inside it."""

    def __init__(self, inner):
        self.inner = inner
        self.seconds = 0.0

    def hash(self, password):
        start = time.perf_counter()
        try:
            return self.inner.hash(password)
        finally:
            self.seconds += time.perf_counter() - start

    def verify(self, password, hashed_password):
        start = time.perf_counter()
        try:
            return self.inner.verify(password=password, hashed_password=hashed_password)
        finally:
            self.seconds += time.perf_counter() - start


def argon2_share(name: str, service, call, calls: int = ARGON2_CALLS) -> None:
    hasher = TimedHasher(service.hash_service)
    service.hash_service = hasher
    try:
        call()  # warm-up
        hasher.seconds = 0.0
        start = time.perf_counter()
        for i in range(calls):
            call(i)
        total = time.perf_counter() - start
    finally:
        service.hash_service = hasher.inner
    per_call = total / calls
    share = hasher.seconds / total * 100.0
    print(f"{name:<52} {benchlib.fmt_time(per_call)} per call, Argon2 {share:5.1f}% "
          f"({benchlib.fmt_time(hasher.seconds / calls)})", flush=True)


def plain_get_user_complete(models):
    """The same steps as GetUserService.get_user_complete, in plain Python."""
    UserComplete, Basic = models

    class PlainGetUserService:
        def __init__(self, user_repository, client_aware_service, third_party_integration_service):
            self.user_repository = user_repository
            self.client_aware_service = client_aware_service
            self.third_party_integration_service = third_party_integration_service

        def get_user_by_client_id(self, client_id, user_id):
            return self.user_repository.get_user(client_id, user_id)

        def get_user_complete(self, api_key, user_id):
            client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
            user = self.get_user_by_client_id(client_id, user_id)
            if user is None:
                return None
            integrations = self.third_party_integration_service.get_integrations(client_id, user_id)
            basics = [Basic.model_validate(integration) for integration in integrations]
            return UserComplete(id=user.id, client_id=client_id, secret_preview=user.secret_preview,
                                identifier=user.identifier, is_active=user.is_active,
                                integrations=basics)

    return PlainGetUserService


def main() -> int:
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(20)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(10)).decode())
    redis_url = os.environ.get(services.REDIS_URL_ENV)
    redis_db = services.parse_redis_url(redis_url)[2] if redis_url else 0

    with services.postgres() as server_url, own_database(server_url) as database_url, \
            services.redis() as (redis_host, redis_port):
        from vemo_core.authentication import AuthenticationDbSettings, init_auth_services
        from vemo_core.authentication import service as published
        from vemo_core.authentication.plugin.repository.models import (
            ThirdPartyIntegrationAuth,
            ThirdPartyIntegrationAuthBasic,
        )
        from vemo_core.authentication.user.repository.models import UserComplete
        from vemo_core.cache.config import CacheSettings

        settings = AuthenticationDbSettings(database_authentication_url=database_url,
                                            auth_secret_key=base64.b64encode(os.urandom(32)).decode())
        cache_settings = CacheSettings(redis_host=redis_host, redis_port=redis_port,
                                       redis_db=redis_db)
        init_auth_services(settings, cache_settings)

        api_key = published.create_client_service.create_client("bench-client").api_key
        user = published.create_user_service.create_user(api_key, "bench-user")
        for connector, account in (("github", "work"), ("github", "home"), ("slack", "team")):
            published.third_party_integration_service.create_integration(ThirdPartyIntegrationAuth(
                client_id=user.client_id, user_id=user.id, connector=connector,
                user_identifier=account, auth_string="connector-credential", auth_scopes=["read"]))

        print("Argon2-bound operations (time per call, share inside the hash service):")
        login = published.authenticate_user_service
        argon2_share("AuthenticateUserService.authenticate_user", login,
                     lambda i=0: login.authenticate_user(api_key, "bench-user", user.secret))
        creator = published.create_user_service
        run = uuid.uuid4().hex[:8]
        argon2_share("CreateUserService.create_user", creator,
                     lambda i=-1: creator.create_user(api_key, f"bench-{run}-{i}"))

        ours = published.get_user_service
        Plain = plain_get_user_complete((UserComplete, ThirdPartyIntegrationAuthBasic))
        plain = Plain(ours.user_repository, ours.client_aware_service,
                      ours.third_party_integration_service)
        assert ours.get_user_complete(api_key, user.id) == plain.get_user_complete(api_key, user.id)
        missing = uuid.uuid4()

        print("\nget_user_complete against the same steps in plain Python:")
        cases = [
            ("GetUserService.get_user_complete (3 integrations)",
             lambda: ours.get_user_complete(api_key, user.id),
             lambda: plain.get_user_complete(api_key, user.id)),
            ("GetUserService.get_user_complete (no such user)",
             lambda: ours.get_user_complete(api_key, missing),
             lambda: plain.get_user_complete(api_key, missing)),
        ]
        for name, ours_fn, base_fn in cases:
            benchlib.overhead(name, ours_fn, base_fn, limit_percent=(GOAL - 1) * 100)
        print("\ninterleaved call by call, median per call:")
        ratios = [benchlib.paired(name, ours_fn, base_fn, calls=PAIRED_CALLS)
                  for name, ours_fn, base_fn in cases]

        # The logins above left token entries in the cache: remove this client's.
        cache = published.create_token_service.cache_service
        for key in cache.client.scan_iter(match=f"token::{user.client_id}::*"):
            cache.client.delete(key)
        cache.client.close()
        from vemo_core.authentication.database import DatabaseAdapter

        DatabaseAdapter.engine.dispose()

    print("\nmedian ratio of the interleaved calls:")
    for (name, _, _), ratio in zip(cases, ratios):
        print(f"  {name:<50} {ratio:.3f}")
    worst = max(ratios)
    print(f"worst get_user_complete ratio {worst:.3f} (goal <= {GOAL:.2f}): "
          f"{'ok' if worst <= GOAL else 'OVER'}")
    return 0 if worst <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
