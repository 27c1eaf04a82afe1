"""Fixtures of the authentication tests: the encryption variables, a database
whose schema is up to date, data stores on it and on a server that refuses
connections."""

from __future__ import annotations

import base64
import socket
import uuid

import pytest

# Fixed test values of the two encryption variables (base32 text, as required).
ENCRYPTION_PASSWORD = base64.b32encode(b"vemo-test-encryption-password").decode()
ENCRYPTION_SALT = base64.b32encode(b"vemo-test-salt-16b").decode()

AUTH_TABLES = ("clients", "users", "tokens", "third_party_integration_auths")


def _reset_encryption_manager() -> None:
    from vemo_core.authentication.security.encryption_manager import EncryptionManager

    EncryptionManager._reset_singleton()


def set_encryption_env(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("VEMO_AUTH_ENCRYPTION_PASSWORD", ENCRYPTION_PASSWORD)
    monkeypatch.setenv("VEMO_AUTH_ENCRYPTION_SALT", ENCRYPTION_SALT)


@pytest.fixture
def encryption_env(monkeypatch: pytest.MonkeyPatch) -> None:
    """The two encryption variables set to fixed test values; the process-wide
    EncryptionManager is forgotten before and after the test."""
    _reset_encryption_manager()
    set_encryption_env(monkeypatch)
    yield
    _reset_encryption_manager()


def forget_settings(monkeypatch: pytest.MonkeyPatch, signing_key: str) -> None:
    """The authentication and cache settings singletons forgotten and the variables they
    read cleared, but for AUTH_SECRET_KEY, set to `signing_key` (restored after the test)."""
    from vemo_core.authentication.config import AuthenticationDbSettings
    from vemo_core.cache.config import CacheSettings

    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.setattr(CacheSettings, "_instance", None)
    monkeypatch.setenv("AUTH_SECRET_KEY", signing_key)
    for name in ("DATABASE_AUTHENTICATION_URL", "AUTH_ALGORITHM", "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES",
                 "REDIS_HOST", "REDIS_PORT", "REDIS_DB", "REDIS_PASSWORD", "REDIS_TLS_ENABLED"):
        monkeypatch.delenv(name, raising=False)


def create_database(admin_url: str) -> str:
    """Creates an empty database on the server of `admin_url`; returns its URL."""
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url

    name = f"vemo_auth_{uuid.uuid4().hex[:16]}"
    admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as conn:
            conn.execute(text(f'CREATE DATABASE "{name}"'))
    finally:
        admin.dispose()
    return make_url(admin_url).set(database=name).render_as_string(hide_password=False)


def drop_database(admin_url: str, url: str) -> None:
    """Drops the database of `url`, ending its sessions first."""
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url

    name = make_url(url).database
    admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as conn:
            conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = :name AND pid <> pg_backend_pid()"), {"name": name})
            conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
    finally:
        admin.dispose()


def migrate_database(url: str) -> None:
    """Brings the schema of `url` up to date, with the encryption variables set
    only while the migrations run."""
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db

    with pytest.MonkeyPatch.context() as mp:
        _reset_encryption_manager()
        set_encryption_env(mp)
        store = SQLAlchemySQLDataStore(engine_or_url=url)
        try:
            initialize_authentication_db(store)
        finally:
            store.engine.dispose()
            _reset_encryption_manager()


@pytest.fixture(scope="module")
def auth_database_url(postgres_url: str) -> str:
    """URL of a database of this test module, created with an up-to-date
    authentication schema and dropped at the module's end."""
    url = create_database(postgres_url)
    try:
        migrate_database(url)
        yield url
    finally:
        drop_database(postgres_url, url)


@pytest.fixture
def data_store(auth_database_url: str):
    """A data store on the module's database, with the four tables emptied."""
    from sqlalchemy import text

    from vemo_core.authentication.database import SQLAlchemySQLDataStore

    store = SQLAlchemySQLDataStore(engine_or_url=auth_database_url)
    with store.engine.begin() as conn:
        conn.execute(text(f"TRUNCATE {', '.join(AUTH_TABLES)} CASCADE"))
    yield store
    store.db.remove()
    store.engine.dispose()


def refused_url() -> str:
    """URL of a PostgreSQL server that refuses connections: a free, closed port."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"postgresql+psycopg://postgres@127.0.0.1:{port}/unreachable"


@pytest.fixture
def unreachable_data_store():
    """A data store whose database server refuses connections."""
    from vemo_core.authentication.database import SQLAlchemySQLDataStore

    store = SQLAlchemySQLDataStore(engine_or_url=refused_url())
    yield store
    store.db.remove()
    store.engine.dispose()
