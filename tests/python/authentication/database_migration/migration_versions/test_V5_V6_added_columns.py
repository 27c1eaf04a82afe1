"""Migrations 5 and 6: the added columns of clients and tokens."""

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import DBAPIError

from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
from vemo_core.authentication.database_migration.migration_versions.V5_add_field_clients_can_get_integrations import (
    V5AddFieldClientsCanGetIntegrations,
)
from vemo_core.authentication.database_migration.migration_versions.V6_add_field_token_expire import (
    V6AddFieldTokenExpire,
)

CASES = [
    (V5AddFieldClientsCanGetIntegrations, "clients", "can_get_integrations",
     ["id", "name", "secret", "is_active", "created_at"]),
    (V6AddFieldTokenExpire, "tokens", "expires_at", ["id", "user_id", "client_id", "is_revoked"]),
]


def columns(engine, table):
    return {c["name"]: c for c in inspect(engine).get_columns(table)}


def test_the_classes():
    assert (V5AddFieldClientsCanGetIntegrations.version, V5AddFieldClientsCanGetIntegrations.description) == (
        5, "Add field to clients table to indicate if they can get integrations")
    assert (V6AddFieldTokenExpire.version, V6AddFieldTokenExpire.description) == (
        6, "Add field to tokens table to indicate expiration time")


@pytest.mark.parametrize("cls, table, column, before", CASES)
def test_a_missing_table_prints_and_changes_nothing(engine, capsys, cls, table, column, before):
    cls().migrate(engine)
    assert capsys.readouterr().out == ""
    assert inspect(engine).get_table_names() == []


@pytest.mark.parametrize("cls, table, column, before", CASES)
def test_a_missing_column_is_added(engine, migrate_to, capsys, cls, table, column, before):
    migrate_to(4 if cls is V5AddFieldClientsCanGetIntegrations else 5)
    capsys.readouterr()
    with engine.begin() as conn:
        conn.execute(text("INSERT INTO clients (id) VALUES ('00000000-0000-4000-8000-000000000001')"))
        conn.execute(text("INSERT INTO tokens (id) VALUES ('00000000-0000-4000-8000-000000000002')"))
    cls().migrate(engine)
    assert capsys.readouterr().out.splitlines() == [
        f"Current columns in {table} table: {before!r}", f"Adding '{column}' column to {table} table"]
    info = columns(engine, table)[column]
    assert info["nullable"] is True and info["default"] is None
    with engine.connect() as conn:
        value = conn.execute(text(f"SELECT {column} FROM {table}")).scalar_one()
    assert value is (False if cls is V5AddFieldClientsCanGetIntegrations else None)


def test_a_present_column_is_skipped_without_the_update(engine, migrate_to, capsys):
    migrate_to(5)
    with engine.begin() as conn:
        conn.execute(text("INSERT INTO clients (id) VALUES ('00000000-0000-4000-8000-000000000001')"))
    capsys.readouterr()
    V5AddFieldClientsCanGetIntegrations().migrate(engine)
    out = capsys.readouterr().out.splitlines()
    assert out == ["Current columns in clients table: ['id', 'name', 'secret', 'is_active', 'created_at', "
                   "'can_get_integrations']"]
    with engine.connect() as conn:
        assert conn.execute(text("SELECT can_get_integrations FROM clients")).scalar_one() is None


@pytest.mark.parametrize("version, cls", [(4, V5AddFieldClientsCanGetIntegrations), (5, V6AddFieldTokenExpire)])
def test_a_failed_alter_propagates_and_the_next_start_up_retries(engine, migrate_to, stored_version,
                                                                  encryption_env, capsys, version, cls):
    migrate_to(version)
    with engine.begin() as conn:
        conn.execute(text("CREATE FUNCTION refuse_ddl() RETURNS event_trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'no schema changes now'; END $$"))
        conn.execute(text("CREATE EVENT TRIGGER refuse ON ddl_command_start WHEN TAG IN ('ALTER TABLE') "
                          "EXECUTE FUNCTION refuse_ddl()"))
    store = SQLAlchemySQLDataStore(engine)
    with pytest.raises(DBAPIError, match="no schema changes now"):
        initialize_authentication_db(store)
    assert stored_version()[0] == version
    assert "Error adding column" not in capsys.readouterr().out
    with engine.begin() as conn:
        conn.execute(text("DROP EVENT TRIGGER refuse"))
    initialize_authentication_db(store)
    assert stored_version()[0] == 6
    assert "expires_at" in columns(engine, "tokens") and "can_get_integrations" in columns(engine, "clients")


def test_a_failed_update_takes_the_column_with_it(engine, migrate_to, stored_version, encryption_env):
    migrate_to(4)
    with engine.begin() as conn:
        conn.execute(text("INSERT INTO clients (id) VALUES ('00000000-0000-4000-8000-000000000001')"))
        conn.execute(text("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'read only'; END $$"))
        conn.execute(text("CREATE TRIGGER refuse BEFORE UPDATE ON clients FOR EACH ROW EXECUTE FUNCTION refuse()"))
    with pytest.raises(DBAPIError, match="read only"):
        V5AddFieldClientsCanGetIntegrations().migrate(engine)
    assert "can_get_integrations" not in columns(engine, "clients")
    assert stored_version()[0] == 4
