"""VerifyTokenService.verify_token_and_get_user_id against the same steps in plain Python.

Both sides run on the same PostgreSQL and Redis servers with the same libraries: the
client check through the same ClientAwareService (one client read per call), the settings,
OctKey.import_key and jwt.decode of joserfc, UUID parsing of the claims, the Redis GET of
the token's cache entry (redis-py), the Token record and the expiry checks.

- hit: the entry exists and no renewal is due (the everyday path): the entry is read, then
  the token's revocation marker. Goal: at most 1.05x.
- miss: the entry is deleted before every call (a plain Redis DEL on both sides); the row
  is read, the entry refilled, and the row read again to confirm it; the baseline reads the
  row through a SQLAlchemy session. Goal: at most 1.05x.
- renewal: before every call the entry is written with an expiry ten seconds away (a plain
  Redis SET on both sides); the entry and the marker are read, the row's expiry moved, the
  entry written and the row read again to confirm it. Goal: at most 1.05x.
- token steps only: the same paths with a client check that costs nothing, so what the
  library adds to the JWT, cache and row work shows without the client read.

Last, the plain steps against the steps verification took before writers confirmed against
the row (a miss read the marker after its refill instead of the row; a renewal read
nothing after its write), printed as the time the confirmation adds to each path.

Run: .venv/bin/python bench/bench_token.py
With VEMO_TEST_DATABASE_URL / VEMO_TEST_REDIS_URL set those servers are used (a scratch
database is created and dropped); otherwise throwaway servers are started.
"""

from __future__ import annotations

import base64
import json
import os
import statistics
import sys
import uuid
from datetime import datetime
from pathlib import Path

import redis as redis_py
from joserfc import jwt
from joserfc.errors import ExpiredTokenError, InvalidTokenError
from joserfc.jwk import OctKey
from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import benchlib  # noqa: E402
import services  # noqa: E402

import vemo_core.authentication.client.repository.sqlalchemy.models  # noqa: E402,F401
from vemo_core.authentication.client.repository.sqlalchemy.repository import (  # noqa: E402
    SqlAlchemyClientRepository)
from vemo_core.authentication.client.service import (ClientAwareService,  # noqa: E402
                                                      CreateClientService)
from vemo_core.authentication.config import AuthenticationDbSettings  # noqa: E402
from vemo_core.authentication.database import (SQLAlchemySQLDataStore,  # noqa: E402
                                               initialize_authentication_db)
from vemo_core.authentication.token.repository.models import Token  # noqa: E402
from vemo_core.authentication.token.repository.sqlalchemy.models import DBToken  # noqa: E402
from vemo_core.authentication.token.repository.sqlalchemy.repository import (  # noqa: E402
    SqlAlchemyTokenRepository)
from vemo_core.authentication.token.service import (CreateTokenService,  # noqa: E402
                                                    VerifyTokenService)
from vemo_core.authentication.user.repository.models import UserModel  # noqa: E402
from vemo_core.cache.redis import RedisCacheService  # noqa: E402
from vemo_core.exception import InvalidClientException, UnauthorizedException  # noqa: E402

GOAL = 1.05
TRIALS = 3
PAIRED_CALLS = 1000


class PlainVerifier:
    """The verification steps as a host would write them in Python."""

    confirm = True  # read the row after writing the entry (False: the steps before that)

    def __init__(self, clients, redis_client, session_registry, create_service):
        self.clients, self.redis, self.db = clients, redis_client, session_registry
        self.create_service = create_service

    def read_row(self, client_id, user_id, token_id):
        with self.db() as session:
            row = session.query(DBToken).filter(DBToken.client_id == client_id,
                                                DBToken.user_id == user_id,
                                                DBToken.id == token_id).first()
            return None if row is None else Token.model_validate(row)

    def update_row(self, token) -> bool:
        with self.db() as session:
            matched = session.query(DBToken).filter(
                DBToken.id == token.id, DBToken.client_id == token.client_id,
                DBToken.user_id == token.user_id, DBToken.is_revoked == False,  # noqa: E712
            ).update({"expires_at": token.expires_at})
            session.commit()
            return matched > 0

    def revoked(self, key, client_id, user_id, token_id):
        """Whether the token's revocation marker is there (its entry is then dropped)."""
        if not self.redis.get(f"token_revoked::{client_id}::{user_id}::{token_id}"):
            return False
        self.redis.delete(key)
        return True

    def confirmed(self, key, client_id, user_id, token_id):
        """After writing the entry: whether the row still stands unrevoked (else the entry
        is dropped)."""
        row = self.read_row(client_id, user_id, token_id)
        if row is not None and not row.is_revoked:
            return True
        self.redis.delete(key)
        return False

    def get_token(self, client_id, user_id, token_id):
        key = f"token::{client_id}::{user_id}::{token_id}"
        cached = self.redis.get(key)
        if cached:
            state = json.loads(cached)
            token = Token(id=token_id, user_id=user_id, client_id=client_id,
                          is_revoked=state["is_revoked"], expires_at=state.get("expires_at"))
            if not token.is_revoked and self.revoked(key, client_id, user_id, token_id):
                return None
            return token
        row = self.read_row(client_id, user_id, token_id)
        if row is None or row.is_revoked or not row.expires_at:
            return None
        ttl = row.expires_at - int(datetime.now().timestamp())
        if self.confirm:
            ttl = min(ttl, self.create_service.get_token_expiration()[1])
        if ttl > 0:
            self.redis.set(key, json.dumps({"is_revoked": row.is_revoked,
                                            "expires_at": row.expires_at}), ex=ttl)
            if self.confirm:
                if not self.confirmed(key, client_id, user_id, token_id):
                    return None
            elif self.revoked(key, client_id, user_id, token_id):
                return None
        return row

    def renew_if_needed(self, token, now):
        _, lifetime = self.create_service.get_token_expiration()
        if token.expires_at - now >= lifetime * 0.5:
            return
        token.expires_at = now + lifetime
        key = f"token::{token.client_id}::{token.user_id}::{token.id}"
        if not self.update_row(token):
            self.redis.delete(key)
            raise UnauthorizedException("Token not found.")
        self.redis.set(key, json.dumps({"is_revoked": token.is_revoked,
                                        "expires_at": token.expires_at}), ex=lifetime)
        if self.confirm and not self.confirmed(key, token.client_id, token.user_id, token.id):
            raise UnauthorizedException("Token not found.")

    def verify(self, api_key, access_token):
        client_id = self.clients.get_client_id_by_api_key(api_key)
        if not client_id:
            raise InvalidClientException("Client not found.")
        settings = AuthenticationDbSettings()
        key = OctKey.import_key(settings.auth_secret_key)
        claims = jwt.decode(access_token, key).claims
        sub, jti = claims.get("sub"), claims.get("jti")
        if not sub or not jti:
            raise InvalidTokenError("Invalid token claims.")
        token = self.get_token(client_id, uuid.UUID(sub), uuid.UUID(jti))
        if token is None or token.is_revoked:
            raise UnauthorizedException("Token not found.")
        now = int(datetime.now().timestamp())
        if token.expires_at < now:
            raise ExpiredTokenError("Token has expired")
        self.renew_if_needed(token, now)
        return uuid.UUID(sub)


class PlainVerifierBefore(PlainVerifier):
    """The steps before writers confirmed against the row: a miss refilled the entry for
    the row's whole remaining time and read the marker after it; a renewal read nothing
    after its write."""

    confirm = False


class FreeClients:
    """A client check that costs nothing: the client id of the bench client."""

    def __init__(self, client_id):
        self.client_id = client_id

    def get_client_id_by_api_key(self, api_key):
        return self.client_id


def paths(first, second, plain_redis, entry, api_key, token, label):
    """(name, first's call, second's call) for the cache hit, the miss and the renewal."""

    def miss(verify):
        def call():
            plain_redis.delete(entry)
            return verify(api_key, token)
        return call

    def renewal(verify):
        def call():
            soon = int(datetime.now().timestamp()) + 10
            plain_redis.set(entry, json.dumps({"is_revoked": False, "expires_at": soon}), ex=10)
            return verify(api_key, token)
        return call

    return [(f"verify, cache hit{label}", lambda: first(api_key, token),
             lambda: second(api_key, token)),
            (f"verify, cache miss and refill{label}", miss(first), miss(second)),
            (f"verify, renewal{label}", renewal(first), renewal(second))]


def scratch_database(admin_url: str) -> str:
    name = f"vemo_bench_token_{uuid.uuid4().hex[:10]}"
    admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(text(f'CREATE DATABASE "{name}"'))
    admin.dispose()
    return make_url(admin_url).set(database=name).render_as_string(hide_password=False)


def drop_database(admin_url: str, url: str) -> None:
    name = make_url(url).database
    admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE datname = :name AND pid <> pg_backend_pid()"), {"name": name})
        conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
    admin.dispose()


def run(database_url: str, host: str, port: int, db: int) -> list[tuple[str, float]]:
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD",
                          base64.b32encode(b"bench-password").decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench-salt").decode())
    store = SQLAlchemySQLDataStore(database_url)
    initialize_authentication_db(store)
    AuthenticationDbSettings(database_authentication_url=database_url,
                             auth_secret_key="bench-signing-key-" + "k" * 32)

    client_repository = SqlAlchemyClientRepository(store)
    client = CreateClientService(client_repository).create_client("bench-client")
    clients = ClientAwareService(client_repository)
    user_id = uuid.uuid4()
    with store.engine.begin() as conn:
        conn.execute(text("INSERT INTO users (id, identifier, secret, secret_preview, is_active, "
                          "client_id) VALUES (:id, 'bench-user', 'hash', 'sk-user-...', true, "
                          ":client)"), {"id": user_id, "client": client.id})
    user = UserModel(id=user_id, identifier="bench-user", secret="hash",
                     secret_preview="sk-user-...", is_active=True, client_id=client.id)

    cache = RedisCacheService(host=host, port=port, db=db)
    plain_redis = redis_py.Redis(connection_pool=redis_py.ConnectionPool(
        host=host, port=port, db=db, decode_responses=True))
    repository = SqlAlchemyTokenRepository(store)
    create_service = CreateTokenService(cache, repository)
    issued = create_service.create_token(user)
    entry = f"token::{client.id}::{user_id}::{issued.id}"
    api_key, token = client.api_key, issued.token

    results = []
    for label, client_service in (("", clients), (" [token steps only]", FreeClients(client.id))):
        ours = VerifyTokenService(client_service, cache, create_service, repository)
        plain = PlainVerifier(client_service, plain_redis, store.db, create_service)
        assert ours.verify_token_and_get_user_id(api_key, token) == plain.verify(api_key, token)
        for name, ours_fn, base_fn in paths(ours.verify_token_and_get_user_id, plain.verify,
                                             plain_redis, entry, api_key, token, label):
            trials = []
            for _ in range(TRIALS):
                t_ours = benchlib.per_call(ours_fn, min_time=0.3)
                t_base = benchlib.per_call(base_fn, min_time=0.3)
                trials.append(t_ours / t_base)
            ratio = statistics.median(trials)
            print(f"{name:<52} ratio over {TRIALS} trials: {ratio:5.3f}", flush=True)
            paired_ratio = benchlib.paired(name + " (interleaved)", ours_fn, base_fn,
                                           calls=PAIRED_CALLS)
            results.append((name, ratio, paired_ratio))

    print("\nwhat confirming against the row adds (plain steps now against the steps before):")
    before = PlainVerifierBefore(clients, plain_redis, store.db, create_service)
    plain = PlainVerifier(clients, plain_redis, store.db, create_service)
    for (name, now_fn, before_fn) in paths(plain.verify, before.verify, plain_redis, entry,
                                          api_key, token, ""):
        m_now, m_before = benchlib.interleaved(now_fn, before_fn, PAIRED_CALLS)
        added = m_now - m_before
        print(f"  {name:<40} {'+' if added >= 0 else '-'}{benchlib.fmt_time(abs(added)).strip()}"
              f" per verification "
              f"({(m_now / m_before - 1.0) * 100.0:+.1f}%: {benchlib.fmt_time(m_before)} -> "
              f"{benchlib.fmt_time(m_now)})", flush=True)

    cache.client.close()
    plain_redis.close()
    store.db.remove()
    store.engine.dispose()
    return results


def main() -> int:
    url = os.environ.get(services.REDIS_URL_ENV)
    db = services.parse_redis_url(url)[2] if url else 0
    with services.postgres() as admin_url, services.redis() as (host, port):
        database_url = scratch_database(admin_url)
        try:
            results = run(database_url, host, port, db)
        finally:
            drop_database(admin_url, database_url)

    # The interleaved medians decide: loopback round trips drift by several percent
    # between the separate timing rounds, but not between neighbouring calls.
    print("\nratios, vemo_core time / baseline time (separate rounds, interleaved):")
    for name, ratio, paired_ratio in results:
        print(f"  {name:<50} {ratio:5.3f}x  {paired_ratio:5.3f}x")
    over = [name for name, _, paired_ratio in results if paired_ratio > GOAL]
    print(f"goal <= {GOAL:.2f}x (interleaved): {'ok' if not over else 'OVER: ' + ', '.join(over)}")
    return 0 if not over else 1

if __name__ == "__main__":
    sys.exit(main())
