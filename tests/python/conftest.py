"""Shared fixtures: real PostgreSQL and Redis servers, and a fresh interpreter.

By default the session starts its own throwaway servers from the installed binaries
(see scripts/services.py) on free loopback ports and removes them afterwards. Two
environment variables point the tests at existing servers instead:

- VEMO_TEST_DATABASE_URL: SQLAlchemy URL of a PostgreSQL database whose server the tests
  may create and drop databases on, e.g. postgresql+psycopg://postgres@127.0.0.1:5432/test
- VEMO_TEST_REDIS_URL: redis://host:port/db of a Redis server; the tests flush that db.
"""

from __future__ import annotations

import os
import subprocess
import sys
import uuid
from pathlib import Path
from typing import NamedTuple

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT / "scripts"))

import services  # noqa: E402  (scripts/ is not a package)

# Property tests check results, not speed: no per-example deadline and no health check
# on generation time, so a loaded machine cannot fail them. The suite's profile is
# derandomized (each test draws from a seed derived from its own source), so the same
# tree always gives the same verdict. VEMO_HYPOTHESIS_PROFILE=explore draws fresh
# examples on every run instead; add --hypothesis-seed=N to replay one run.
from hypothesis import HealthCheck, settings as _hypothesis_settings  # noqa: E402

_hypothesis_settings.register_profile(
    "vemo", deadline=None, derandomize=True, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow])
_hypothesis_settings.register_profile(
    "explore", _hypothesis_settings.get_profile("vemo"), derandomize=False, database=None)
_hypothesis_settings.load_profile(os.environ.get("VEMO_HYPOTHESIS_PROFILE", "vemo"))


class RedisDB(NamedTuple):
    host: str
    port: int
    db: int

    @property
    def url(self) -> str:
        return f"redis://{self.host}:{self.port}/{self.db}"


# ------------------------------------------------------------------------------ PostgreSQL


@pytest.fixture(scope="session")
def postgres_url() -> str:
    """URL of the session's PostgreSQL database; also the admin URL for `database_url`."""
    with services.postgres() as url:
        yield url


@pytest.fixture
def database_url(postgres_url: str) -> str:
    """URL of a new, empty database that is dropped after the test."""
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url

    name = f"vemo_t_{uuid.uuid4().hex[:16]}"
    admin = create_engine(postgres_url, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as conn:
            conn.execute(text(f'CREATE DATABASE "{name}"'))
        yield make_url(postgres_url).set(database=name).render_as_string(hide_password=False)
        with admin.connect() as conn:
            # A test may leave pooled connections open; they must not block the drop.
            conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = :name AND pid <> pg_backend_pid()"), {"name": name})
            conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
    finally:
        admin.dispose()


# ----------------------------------------------------------------------------------- Redis


@pytest.fixture(scope="session")
def redis_server() -> tuple[str, int]:
    """(host, port) of the session's Redis server."""
    with services.redis() as address:
        yield address


@pytest.fixture
def redis_db(redis_server: tuple[str, int]) -> RedisDB:
    """An emptied Redis database: db 0 of the throwaway server, or the db named in
    VEMO_TEST_REDIS_URL."""
    import redis

    host, port = redis_server
    url = os.environ.get(services.REDIS_URL_ENV)
    db = services.parse_redis_url(url)[2] if url else 0
    client = redis.Redis(host=host, port=port, db=db)
    try:
        client.flushdb()
    finally:
        client.close()
    return RedisDB(host, port, db)


@pytest.fixture
def redis_client(redis_db: RedisDB):
    """A `redis.Redis` client (str responses) on the emptied `redis_db`."""
    import redis

    client = redis.Redis(host=redis_db.host, port=redis_db.port, db=redis_db.db, decode_responses=True)
    yield client
    client.close()


# -------------------------------------------------------------------------- interpreter


@pytest.fixture
def run_python():
    """Run code in a fresh interpreter, for behaviour that only a clean import shows.

    ``run_python(code, env=None, cwd=None)`` returns the CompletedProcess with text
    stdout/stderr. ``env`` overrides the current environment; a value of None removes
    that variable.
    """

    def run(code: str, env: dict[str, str | None] | None = None,
            cwd: str | os.PathLike | None = None) -> subprocess.CompletedProcess:
        full_env = dict(os.environ)
        for key, value in (env or {}).items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        return subprocess.run([sys.executable, "-c", code], env=full_env, cwd=cwd,
                              capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    return run
