"""vemo_core.authentication.database: adapter, data store, table models and the
start-up schema step, on a real PostgreSQL."""

from __future__ import annotations

import datetime as dt
import logging
import os
import subprocess
import sys
import threading
import time
import uuid

import pytest
from sqlalchemy import create_engine, inspect, text
from sqlalchemy.exc import DataError, IntegrityError, OperationalError

from vemo_core.authentication import database
from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient
from vemo_core.authentication.database import (
    DatabaseAdapter,
    SQLAlchemySQLDataStore,
    initialize_authentication_db,
)
from vemo_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth
from vemo_core.authentication.token.repository.sqlalchemy.models import DBToken
from vemo_core.authentication.user.repository.sqlalchemy.models import DBUser

# The advisory lock under which the start-up schema step runs.
STARTUP_LOCK_KEY = 8531345394267157608

LAST_DESCRIPTION = "Add field to tokens table to indicate expiration time"

# ------------------------------------------------------------------ the catalogue

EXPECTED_COLUMNS = {
    # table: [(column, type, nullable, database default)]
    "clients": [
        ("id", "uuid", "NO", None),
        ("name", "varchar", "YES", None),
        ("secret", "varchar", "YES", None),
        ("is_active", "bool", "YES", None),
        ("created_at", "timestamp", "YES", None),
        ("can_get_integrations", "bool", "YES", None),
    ],
    "users": [
        ("id", "uuid", "NO", None),
        ("identifier", "varchar", "YES", None),
        ("secret", "varchar", "YES", None),
        ("secret_preview", "varchar", "YES", None),
        ("is_active", "bool", "YES", None),
        ("client_id", "uuid", "YES", None),
    ],
    "tokens": [
        ("id", "uuid", "NO", None),
        ("user_id", "uuid", "YES", None),
        ("client_id", "uuid", "YES", None),
        ("is_revoked", "bool", "YES", None),
        ("expires_at", "int4", "YES", None),
    ],
    "third_party_integration_auths": [
        ("id", "uuid", "NO", None),
        ("user_id", "uuid", "YES", None),
        ("client_id", "uuid", "YES", None),
        ("connector", "varchar", "NO", None),
        ("user_identifier", "varchar", "NO", None),
        ("auth_string", "varchar", "NO", None),
        ("auth_scopes", "_varchar", "NO", None),
        ("selected", "bool", "NO", None),
        ("created_at", "timestamp", "NO", None),
        ("is_encrypted", "bool", "YES", "false"),
    ],
    "vemo_auth_database_versions": [
        ("id", "int4", "NO", "nextval('vemo_auth_database_versions_id_seq'::regclass)"),
        ("version", "int4", "NO", None),
        ("description", "varchar", "YES", None),
        ("applied_at", "timestamp", "YES", None),
    ],
}

EXPECTED_CONSTRAINTS = {
    ("clients", "clients_pkey", "p", "PRIMARY KEY (id)"),
    ("users", "users_pkey", "p", "PRIMARY KEY (id)"),
    ("users", "users_client_id_fkey", "f", "FOREIGN KEY (client_id) REFERENCES clients(id)"),
    ("users", "uix_identifier_client", "u", "UNIQUE (identifier, client_id)"),
    ("tokens", "tokens_pkey", "p", "PRIMARY KEY (id)"),
    ("tokens", "tokens_user_id_fkey", "f", "FOREIGN KEY (user_id) REFERENCES users(id)"),
    ("tokens", "tokens_client_id_fkey", "f", "FOREIGN KEY (client_id) REFERENCES clients(id)"),
    ("third_party_integration_auths", "third_party_integration_auths_pkey", "p", "PRIMARY KEY (id)"),
    ("third_party_integration_auths", "third_party_integration_auths_user_id_fkey", "f",
     "FOREIGN KEY (user_id) REFERENCES users(id)"),
    ("third_party_integration_auths", "third_party_integration_auths_client_id_fkey", "f",
     "FOREIGN KEY (client_id) REFERENCES clients(id)"),
    ("third_party_integration_auths", "uix_client_user_connector_user_identifier", "u",
     "UNIQUE (client_id, user_id, connector, user_identifier)"),
    ("vemo_auth_database_versions", "vemo_auth_database_versions_pkey", "p", "PRIMARY KEY (id)"),
    ("vemo_auth_database_versions", "vemo_auth_database_versions_version_key", "u", "UNIQUE (version)"),
}

EXPECTED_INDEXES = {
    # (table, index, unique, columns); the constraints' own indexes included
    ("clients", "clients_pkey", True, "id"),
    ("clients", "ix_clients_id", False, "id"),
    ("clients", "ix_clients_name", True, "name"),
    ("clients", "ix_clients_secret", True, "secret"),
    ("users", "users_pkey", True, "id"),
    ("users", "ix_users_id", False, "id"),
    ("users", "ix_users_identifier", True, "identifier"),
    ("users", "uix_identifier_client", True, "identifier, client_id"),
    ("users", "idx_client_id_identifier", False, "client_id, identifier"),
    ("tokens", "tokens_pkey", True, "id"),
    ("tokens", "ix_tokens_id", False, "id"),
    ("tokens", "idx_tokens_user_id_client_id", False, "id, user_id, client_id"),
    ("third_party_integration_auths", "third_party_integration_auths_pkey", True, "id"),
    ("third_party_integration_auths", "ix_third_party_integration_auths_id", False, "id"),
    ("third_party_integration_auths", "uix_client_user_connector_user_identifier", True,
     "client_id, user_id, connector, user_identifier"),
    ("third_party_integration_auths", "idx_client_id_user_id_connector", False, "client_id, user_id, connector"),
    ("vemo_auth_database_versions", "vemo_auth_database_versions_pkey", True, "id"),
    ("vemo_auth_database_versions", "vemo_auth_database_versions_version_key", True, "version"),
}


def catalogue(url: str) -> dict:
    """The schema of the public namespace as the database's catalogue reports it."""
    engine = create_engine(url)
    try:
        with engine.connect() as conn:
            columns: dict[str, list] = {}
            for table, column, udt, nullable, default in conn.execute(text(
                    "SELECT table_name, column_name, udt_name, is_nullable, column_default "
                    "FROM information_schema.columns WHERE table_schema = 'public' "
                    "ORDER BY table_name, ordinal_position")):
                columns.setdefault(table, []).append((column, udt, nullable, default))
            constraints = set(tuple(r) for r in conn.execute(text(
                "SELECT conrelid::regclass::text, conname, contype::text, pg_get_constraintdef(oid) "
                "FROM pg_constraint WHERE connamespace = 'public'::regnamespace")).all())
            indexes = set()
            for table, name, definition in conn.execute(text(
                    "SELECT tablename, indexname, indexdef FROM pg_indexes WHERE schemaname = 'public'")):
                unique = definition.startswith("CREATE UNIQUE INDEX ")
                assert definition.endswith(")") and " USING btree (" in definition, definition
                indexes.add((table, name, unique, definition.split(" USING btree (", 1)[1][:-1]))
            versions = conn.execute(text(
                "SELECT id, version, description FROM vemo_auth_database_versions")).all()
    finally:
        engine.dispose()
    return {"columns": columns, "constraints": constraints, "indexes": indexes, "versions": versions}


def assert_current_schema(url: str) -> None:
    snapshot = catalogue(url)
    assert snapshot["columns"] == EXPECTED_COLUMNS
    assert snapshot["constraints"] == EXPECTED_CONSTRAINTS
    assert snapshot["indexes"] == EXPECTED_INDEXES
    assert [tuple(r) for r in snapshot["versions"]] == [(1, 6, LAST_DESCRIPTION)]


def start_up(url: str) -> None:
    store = SQLAlchemySQLDataStore(engine_or_url=url)
    try:
        initialize_authentication_db(store)
    finally:
        store.engine.dispose()


def root_debug(caplog) -> list[str]:
    return [r.getMessage() for r in caplog.records if r.name == "root"]


# ------------------------------------------------------------- adapter, data store


def test_before_any_initialisation_only_the_base_and_the_models_exist(run_python):
    proc = run_python(
        "from vemo_core.authentication.database import DatabaseAdapter\n"
        "import vemo_core.authentication.client.repository.sqlalchemy.models\n"
        "assert DatabaseAdapter.engine is None and DatabaseAdapter.db is None\n"
        "print(sorted(DatabaseAdapter.base.metadata.tables))\n"
        "print(sorted(m.class_.__name__ for m in DatabaseAdapter.base.registry.mappers))\n"
        "try:\n"
        "    DatabaseAdapter.has_table('clients')\n"
        "except Exception as e:\n"
        "    print(type(e).__name__)\n")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "['clients', 'third_party_integration_auths', 'tokens', 'users']",
        "['DBClient', 'DBThirdPartyIntegrationAuth', 'DBToken', 'DBUser']",
        "NoInspectionAvailable",
    ]


def test_a_store_from_a_url_builds_the_pool_and_the_registry(auth_database_url):
    base = DatabaseAdapter.base
    store = SQLAlchemySQLDataStore(engine_or_url=auth_database_url)
    try:
        assert DatabaseAdapter.engine is store.engine and DatabaseAdapter.db is store.db
        assert DatabaseAdapter.base is base
        assert store.engine.pool.size() == 10 and store.engine.pool._max_overflow == 10
        session = store.db()
        assert session is store.db()
        assert session.bind is store.engine
        assert session.autoflush is True
        assert DBClient.query.session is session
    finally:
        store.db.remove()
        store.engine.dispose()


def test_a_store_from_an_engine_takes_that_engine_untouched(auth_database_url):
    engine = create_engine(auth_database_url, pool_size=2, max_overflow=0)
    try:
        store = SQLAlchemySQLDataStore(engine, pool_size=99, autoflush=False)
        assert store.engine is engine and DatabaseAdapter.engine is engine
        assert engine.pool.size() == 2
        assert store.db().autoflush is False
        store.db.remove()
    finally:
        engine.dispose()


def test_a_second_store_takes_over_the_adapter_and_the_query_property(auth_database_url):
    first = SQLAlchemySQLDataStore(engine_or_url=auth_database_url)
    second = SQLAlchemySQLDataStore(engine_or_url=auth_database_url, autocommit=False)
    try:
        assert first.engine is not second.engine and first.db is not second.db
        assert DatabaseAdapter.engine is second.engine and DatabaseAdapter.db is second.db
        assert DBUser.query.session is second.db()
        assert first.db() is not second.db()
    finally:
        for store in (first, second):
            store.db.remove()
            store.engine.dispose()


@pytest.mark.parametrize("kwargs, error", [
    ({"echo": True}, TypeError),
    ({"pool_pre_ping": True}, TypeError),
])
def test_a_further_keyword_other_than_autocommit_leaves_the_adapter_unchanged(auth_database_url, kwargs, error):
    before = (DatabaseAdapter.engine, DatabaseAdapter.db)
    with pytest.raises(error, match="unexpected keyword argument"):
        SQLAlchemySQLDataStore(engine_or_url=auth_database_url, **kwargs)
    assert (DatabaseAdapter.engine, DatabaseAdapter.db) == before


def test_a_url_that_cannot_be_used_leaves_the_adapter_unchanged():
    from sqlalchemy.exc import ArgumentError

    before = (DatabaseAdapter.engine, DatabaseAdapter.db)
    with pytest.raises(ArgumentError):
        SQLAlchemySQLDataStore(engine_or_url="not a url")
    assert (DatabaseAdapter.engine, DatabaseAdapter.db) == before


def test_each_thread_has_its_own_session(data_store):
    seen = []
    thread = threading.Thread(target=lambda: seen.append(data_store.db()))
    thread.start()
    thread.join()
    assert data_store.db() is data_store.db()
    assert seen[0] is not data_store.db()


def test_has_table(data_store):
    assert DatabaseAdapter.has_table("clients") is True
    assert DatabaseAdapter.has_table("vemo_auth_database_versions") is True
    assert DatabaseAdapter.has_table("no_such_table") is False


def test_public_signatures():
    import inspect as pyinspect

    assert str(pyinspect.signature(SQLAlchemySQLDataStore.__init__)) == (
        "(self, engine_or_url: sqlalchemy.engine.base.Engine | str, pool_size: int = 10, "
        "max_overflow: int = 10, autoflush: bool = True, **kwargs) -> None")
    assert list(pyinspect.signature(DatabaseAdapter.initialize).parameters) == [
        "engine_or_url", "pool_size", "max_overflow", "autocommit", "autoflush"]
    assert initialize_authentication_db.__doc__.startswith("Initialize the database and do migrations.")
    assert DatabaseAdapter.__doc__.startswith("Initializes a database engine and session using SQLAlchemy.")
    assert not hasattr(database, "__all__")


# ------------------------------------------------------------------- table models


def new_client(**kw) -> DBClient:
    values = dict(id=uuid.uuid4(), name=f"c-{uuid.uuid4().hex[:8]}", secret=uuid.uuid4().hex,
                  is_active=True, can_get_integrations=False)
    values.update(kw)
    return DBClient(**values)


def test_client_created_at_is_read_at_each_insert(data_store):
    session = data_store.db()
    before = dt.datetime.now()
    first = new_client()
    session.add(first)
    session.commit()
    time.sleep(0.01)
    second = new_client()
    session.add(second)
    session.commit()
    after = dt.datetime.now()
    assert first.created_at.tzinfo is None
    assert before <= first.created_at < second.created_at <= after


def test_client_created_at_reads_the_module_clock(data_store, monkeypatch):
    from vemo_core.authentication.client.repository.sqlalchemy import models

    fixed = dt.datetime(2001, 2, 3, 4, 5, 6)

    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return fixed

    monkeypatch.setattr(models, "datetime", Clock)
    session = data_store.db()
    client = new_client()
    session.add(client)
    session.commit()
    session.refresh(client)
    assert client.created_at == fixed and client.is_active is True


def test_client_defaults_and_the_database_has_none(data_store):
    session = data_store.db()
    client = DBClient(name="defaults", secret="d")
    session.add(client)
    session.commit()
    assert isinstance(client.id, uuid.UUID) and client.id.version == 4
    assert client.is_active is True and client.can_get_integrations is False
    session.execute(text("INSERT INTO clients (id, name) VALUES (gen_random_uuid(), 'raw')"))
    row = session.execute(text("SELECT is_active, created_at, can_get_integrations FROM clients "
                               "WHERE name = 'raw'")).one()
    assert tuple(row) == (None, None, None)
    session.rollback()


def make_user(session, client, identifier="u1") -> DBUser:
    user = DBUser(id=uuid.uuid4(), identifier=identifier, secret="hash", secret_preview="ab",
                  is_active=True, client_id=client.id)
    session.add(user)
    session.commit()
    return user


def test_integration_defaults(data_store):
    session = data_store.db()
    client = new_client()
    session.add(client)
    session.commit()
    user = make_user(session, client)
    rows = [DBThirdPartyIntegrationAuth(client_id=client.id, user_id=user.id, connector="github",
                                        user_identifier=f"acct{i}", auth_string="x", auth_scopes=["a", "b"])
            for i in range(2)]
    session.add_all(rows)
    session.commit()
    stored = session.execute(text(
        "SELECT id, selected, created_at, is_encrypted, auth_scopes, now()::timestamp "
        "FROM third_party_integration_auths ORDER BY user_identifier")).all()
    assert [r.id for r in stored] == [r.id for r in rows]
    assert all(isinstance(r.id, uuid.UUID) and r.id.version == 4 for r in rows)
    assert {(r.selected, r.is_encrypted) for r in stored} == {(False, False)}
    assert stored[0].created_at == stored[1].created_at  # one transaction, one now()
    assert stored[0].auth_scopes == ["a", "b"]
    session.rollback()


def test_integration_client_relationship_and_missing_keys_reach_the_database(data_store):
    session = data_store.db()
    client = new_client()
    session.add(client)
    session.commit()
    orphan = DBThirdPartyIntegrationAuth(connector="c", user_identifier="u", auth_string="s", auth_scopes=[])
    session.add(orphan)
    session.commit()
    assert orphan.client_id is None and orphan.user_id is None
    client.integrations.append(orphan)
    session.commit()
    assert orphan.client_id == client.id and orphan.client is client
    assert client.integrations.count() == 1


def test_client_collections_are_queries(data_store):
    session = data_store.db()
    client = new_client()
    session.add(client)
    session.commit()
    assert client.users.count() == 0
    user = DBUser(identifier="dyn")
    client.users.append(user)
    session.commit()
    assert user.client_id == client.id and user.client is client
    assert client.users.filter(DBUser.identifier == "dyn").one() is user


def test_token_and_user_relationship_in_memory(data_store):
    user = DBUser(identifier="mem")
    token = DBToken()
    token.user = user
    assert user.tokens == [token]
    other = DBToken()
    user.tokens.append(other)
    assert other.user is user
    assert token.is_revoked is None  # the default applies at the insert


def test_token_expiry_and_defaults(data_store):
    session = data_store.db()
    client = new_client()
    session.add(client)
    session.commit()
    user = make_user(session, client)
    token = DBToken(id=uuid.uuid4(), client_id=client.id, user_id=user.id, expires_at=2147483647)
    session.add(token)
    session.commit()
    session.refresh(token)
    assert token.is_revoked is False and token.expires_at == 2147483647
    session.add(DBToken(id=uuid.uuid4(), client_id=client.id, user_id=user.id, expires_at=2147483648))
    with pytest.raises(DataError):
        session.commit()
    session.rollback()
    session.execute(text("INSERT INTO tokens (id) VALUES (gen_random_uuid())"))
    assert session.query(DBToken).filter(DBToken.user_id.is_(None)).one().expires_at is None
    session.rollback()


def test_a_user_identifier_is_unique_across_clients(data_store):
    session = data_store.db()
    a, b = new_client(), new_client()
    session.add_all([a, b])
    session.commit()
    make_user(session, a, "same")
    with pytest.raises(IntegrityError):
        make_user(session, b, "same")
    session.rollback()


def test_unknown_keywords_are_refused():
    with pytest.raises(TypeError):
        DBClient(nickname="x")


@pytest.mark.parametrize("model, table, columns", [
    (DBClient, "clients", ["id", "name", "secret", "is_active", "created_at", "can_get_integrations"]),
    (DBThirdPartyIntegrationAuth, "third_party_integration_auths",
     ["id", "client_id", "user_id", "connector", "user_identifier", "auth_string", "auth_scopes", "selected",
      "created_at"]),
    (DBUser, "users", ["id", "identifier", "secret", "secret_preview", "is_active", "client_id"]),
    (DBToken, "tokens", ["id", "user_id", "client_id", "is_revoked", "expires_at"]),
])
def test_models_map_their_tables(model, table, columns):
    assert model.__tablename__ == table
    assert model.__table__.columns.keys() == columns
    assert model.__bases__ == (DatabaseAdapter.base,)
    assert not model.__table__.constraints - {model.__table__.primary_key} - {
        fk.constraint for fk in model.__table__.foreign_keys}
    assert {ix.name for ix in model.__table__.indexes} == {f"ix_{table}_{c.name}" for c in model.__table__.columns
                                                          if c.index}


def test_relationship_shapes():
    rels = {(m.__name__, name): (r.mapper.class_.__name__, r.back_populates, r.lazy)
            for m in (DBClient, DBThirdPartyIntegrationAuth, DBUser, DBToken)
            for name, r in inspect(m).relationships.items()}
    assert rels == {
        ("DBClient", "users"): ("DBUser", "client", "dynamic"),
        ("DBClient", "integrations"): ("DBThirdPartyIntegrationAuth", "client", "dynamic"),
        ("DBThirdPartyIntegrationAuth", "client"): ("DBClient", "integrations", "select"),
        ("DBUser", "client"): ("DBClient", "users", "select"),
        ("DBUser", "tokens"): ("DBToken", "user", "select"),
        ("DBToken", "user"): ("DBUser", "tokens", "select"),
    }


# --------------------------------------------------------------- start-up schema


def test_a_fresh_start_up_builds_the_whole_schema(database_url, encryption_env, caplog, capsys):
    caplog.set_level(logging.DEBUG)
    before = dt.datetime.now()
    start_up(database_url)
    after = dt.datetime.now()
    assert_current_schema(database_url)
    messages = root_debug(caplog)
    assert messages[:2] == ["Creating database_versions table", "Created database_versions table"]
    runs = [m for m in messages if m.startswith(("Running migration", "Migration "))]
    assert runs == [x for v, name in enumerate(["V1initTableAuth", "V2multiAccountIntegration",
                                                 "V3AddIntegrationIndexes", "V4EncryptAuthStrings",
                                                 "V5AddFieldClientsCanGetIntegrations", "V6AddFieldTokenExpire"],
                                                start=1)
                    for x in (f"Running migration: {name}", f"Migration {v} applied.")]
    engine = create_engine(database_url)
    try:
        with engine.connect() as conn:
            applied_at = conn.execute(text("SELECT applied_at FROM vemo_auth_database_versions")).scalar_one()
    finally:
        engine.dispose()
    assert before <= applied_at <= after

    caplog.clear()
    start_up(database_url)
    assert root_debug(caplog) == ["Table 'database_versions' already exists"] + [
        f"Skipping migration {v} (current version: 6)" for v in range(1, 7)]
    assert_current_schema(database_url)
    capsys.readouterr()


def test_an_upgrade_from_version_1_keeps_the_data(database_url, encryption_env):
    from vemo_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth
    from vemo_core.authentication.security.encryption_manager import EncryptionManager

    engine = create_engine(database_url)
    try:
        database._create_versioning_table(engine)
        V1initTableAuth().migrate(engine)
        V1initTableAuth().record_version(engine)
        client_id, user_id, token_id = uuid.uuid4(), uuid.uuid4(), uuid.uuid4()
        with engine.begin() as conn:
            conn.execute(text("INSERT INTO clients VALUES (:id, 'old', 'sec', TRUE, '2020-01-01')"), {"id": client_id})
            conn.execute(text("INSERT INTO users VALUES (:id, 'ident', 'h', 'pr', TRUE, :c)"),
                         {"id": user_id, "c": client_id})
            conn.execute(text("INSERT INTO tokens VALUES (:id, :u, :c, FALSE)"),
                         {"id": token_id, "u": user_id, "c": client_id})
            for i, secret in enumerate(["plain-secret", "", '{"k": "v"}']):
                conn.execute(text("INSERT INTO third_party_integration_auths VALUES "
                                  "(gen_random_uuid(), :u, :c, 'github', :ident, :s, '{repo}')"),
                             {"u": user_id, "c": client_id, "ident": f"acct{i}", "s": secret})
        start_up(database_url)
        assert_current_schema(database_url)
        with engine.connect() as conn:
            assert conn.execute(text("SELECT can_get_integrations FROM clients")).scalar_one() is False
            assert conn.execute(text("SELECT expires_at FROM tokens")).scalar_one() is None
            rows = conn.execute(text("SELECT user_identifier, auth_string, selected, is_encrypted, created_at "
                                     "FROM third_party_integration_auths ORDER BY user_identifier")).all()
    finally:
        engine.dispose()
    manager = EncryptionManager()
    assert [manager.decrypt(r.auth_string) for r in rows] == ["plain-secret", "", '{"k": "v"}']
    assert rows[0].auth_string != "plain-secret"
    assert {(r.selected, r.is_encrypted) for r in rows} == {(True, True)}
    assert len({r.created_at for r in rows}) == 1


def test_an_unreachable_server_fails_the_start_up(unreachable_data_store):
    with pytest.raises(OperationalError):
        initialize_authentication_db(unreachable_data_store)


def test_a_version_table_without_its_row_stops_before_any_migration(database_url, caplog):
    engine = create_engine(database_url)
    try:
        database._create_versioning_table(engine)
        with engine.begin() as conn:
            conn.execute(text("DELETE FROM vemo_auth_database_versions"))
        assert database._get_versions(engine) is None
        caplog.set_level(logging.DEBUG)
        with pytest.raises(TypeError):
            initialize_authentication_db(SQLAlchemySQLDataStore(engine))
        assert not any(m.startswith("Running migration") for m in root_debug(caplog))
        assert not inspect(engine).has_table("clients")
    finally:
        engine.dispose()


def test_the_seed_row_embeds_the_local_time(database_url, monkeypatch):
    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2024, 5, 6, 7, 8, 9)

    monkeypatch.setattr(database, "datetime", Clock)
    engine = create_engine(database_url)
    try:
        database._create_versioning_table(engine)
        assert tuple(database._get_versions(engine)) == (0,)
        with engine.connect() as conn:
            row = conn.execute(text("SELECT * FROM vemo_auth_database_versions")).one()
    finally:
        engine.dispose()
    assert tuple(row) == (1, 0, "Initial version", dt.datetime(2024, 5, 6, 7, 8, 9))


# ----------------------------------------------------- serialised start-up (lock)


def lock_is_free(url: str) -> bool:
    engine = create_engine(url)
    try:
        with engine.connect() as conn:
            taken = conn.execute(text("SELECT pg_try_advisory_lock(:k)"), {"k": STARTUP_LOCK_KEY}).scalar_one()
            if taken:
                conn.execute(text("SELECT pg_advisory_unlock(:k)"), {"k": STARTUP_LOCK_KEY})
            return taken
    finally:
        engine.dispose()


def test_a_start_up_waits_for_the_lock(database_url, encryption_env):
    holder = create_engine(database_url)
    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    errors = []

    def run():
        try:
            initialize_authentication_db(store)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    try:
        with holder.connect() as conn:
            conn.execute(text("SELECT pg_advisory_lock(:k)"), {"k": STARTUP_LOCK_KEY})
            conn.commit()
            thread = threading.Thread(target=run)
            thread.start()
            time.sleep(0.5)
            assert thread.is_alive()
            assert not inspect(holder).has_table("vemo_auth_database_versions")
            conn.execute(text("SELECT pg_advisory_unlock(:k)"), {"k": STARTUP_LOCK_KEY})
            conn.commit()
            thread.join(60)
        assert errors == []
        assert_current_schema(database_url)
        assert lock_is_free(database_url)
    finally:
        store.engine.dispose()
        holder.dispose()


def test_the_lock_is_released_when_the_step_fails(database_url, monkeypatch):
    def broken(engine, current_version=0):
        raise RuntimeError("migration failed")

    monkeypatch.setattr(database, "run_migrations", broken)
    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    try:
        with pytest.raises(RuntimeError, match="migration failed"):
            initialize_authentication_db(store)
        assert lock_is_free(database_url)
        assert store.engine.pool.checkedout() == 0
    finally:
        store.engine.dispose()


def test_the_lock_is_released_after_a_start_up(data_store, auth_database_url):
    initialize_authentication_db(data_store)
    assert lock_is_free(auth_database_url)
    assert data_store.engine.pool.checkedout() == 0


def test_the_lock_takes_no_room_in_the_pool(database_url, encryption_env):
    # The step itself holds two connections at once (its transaction and an
    # inspector); the lock's connection must not need a third.
    engine = create_engine(database_url, pool_size=2, max_overflow=0, pool_timeout=5)
    try:
        initialize_authentication_db(SQLAlchemySQLDataStore(engine))
        assert engine.pool.checkedout() == 0
    finally:
        engine.dispose()
    assert_current_schema(database_url)
    assert lock_is_free(database_url)


WORKER = """
import logging, os, sys, time
logging.basicConfig(level=logging.DEBUG, stream=sys.stderr, format="%(name)s|%(message)s")
from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
store = SQLAlchemySQLDataStore(engine_or_url=sys.argv[1])
open(sys.argv[2] + f".{os.getpid()}", "w").close()
while not os.path.exists(sys.argv[2]):
    time.sleep(0.002)
initialize_authentication_db(store)
"""


def test_processes_that_start_together_on_an_empty_database_all_succeed(database_url, encryption_env, tmp_path):
    go = tmp_path / "go"
    env = dict(os.environ)
    workers = [subprocess.Popen([sys.executable, "-c", WORKER, database_url, str(go)], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for _ in range(4)]
    deadline = time.monotonic() + 60
    while len(list(tmp_path.glob("go.*"))) < len(workers) and time.monotonic() < deadline:
        time.sleep(0.01)
    go.touch()
    results = [w.communicate(timeout=120) for w in workers]
    assert [w.returncode for w in workers] == [0] * len(workers), [err[-2000:] for _, err in results]
    stderr = "".join(err for _, err in results)
    stdout = "".join(out for out, _ in results)
    assert stderr.count("root|Creating database_versions table") == 1
    assert [stderr.count(f"root|Migration {v} applied.") for v in range(1, 7)] == [1] * 6
    assert stderr.count("root|Skipping migration 1 (current version: 6)") == len(workers) - 1
    assert stdout.count("Adding 'can_get_integrations' column to clients table") == 1
    assert_current_schema(database_url)
