"""Migration 1: the four initial tables."""

import logging

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import IntegrityError, ProgrammingError

from vemo_core.authentication.database_migration.migration_versions.V1_init_table_auth import V1initTableAuth

TABLES = ["clients", "users", "tokens", "third_party_integration_auths"]


def root(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def test_the_class():
    assert V1initTableAuth.version == 1
    assert V1initTableAuth.description == "Create initial tables for authentication"
    assert V1initTableAuth.record_version is V1initTableAuth.__mro__[1].record_version


def test_an_empty_database_gets_the_four_tables(engine, caplog):
    caplog.set_level(logging.DEBUG)
    V1initTableAuth().migrate(engine)
    assert root(caplog) == ["doing database migration"] + [f"Created {t} table" for t in TABLES]
    insp = inspect(engine)
    assert sorted(insp.get_table_names()) == sorted(TABLES)
    assert [c["name"] for c in insp.get_columns("third_party_integration_auths")] == [
        "id", "user_id", "client_id", "connector", "user_identifier", "auth_string", "auth_scopes"]
    assert insp.get_unique_constraints("users") == []  # unique indexes, not constraints
    assert {i["name"]: i["unique"] for i in insp.get_indexes("users")} == {"ix_users_id": False,
                                                                            "ix_users_identifier": True}


def test_existing_tables_are_left_alone(engine, caplog):
    with engine.begin() as conn:
        conn.execute(text("CREATE TABLE clients (id uuid PRIMARY KEY, other text)"))
    caplog.set_level(logging.DEBUG)
    V1initTableAuth().migrate(engine)
    assert root(caplog)[1:] == ["Table 'clients' already exists"] + [f"Created {t} table" for t in TABLES[1:]]
    assert [c["name"] for c in inspect(engine).get_columns("clients")] == ["id", "other"]
    assert inspect(engine).get_foreign_keys("users")[0]["referred_table"] == "clients"

    caplog.clear()
    V1initTableAuth().migrate(engine)
    assert root(caplog)[1:] == [f"Table '{t}' already exists" for t in TABLES]


def test_a_failure_rolls_back_every_table_of_the_run(engine):
    with engine.begin() as conn:
        conn.execute(text("CREATE SEQUENCE third_party_integration_auths"))  # takes the name, is no table
    with pytest.raises(ProgrammingError):
        V1initTableAuth().migrate(engine)
    assert inspect(engine).get_table_names() == []


def test_the_database_refuses_what_the_schema_forbids(engine):
    V1initTableAuth().migrate(engine)
    with engine.begin() as conn:
        conn.execute(text("INSERT INTO clients (id, name, secret) VALUES (gen_random_uuid(), 'a', 's')"))
        conn.execute(text("INSERT INTO third_party_integration_auths (id, connector, user_identifier, auth_string, "
                          "auth_scopes) VALUES (gen_random_uuid(), 'c', 'u', 'a', '{}')"))
        assert conn.execute(text("SELECT is_active, created_at FROM clients")).one() == (None, None)
    for sql in ["INSERT INTO clients (id, name) VALUES (gen_random_uuid(), 'a')",
                "INSERT INTO clients (id, secret) VALUES (gen_random_uuid(), 's')",
                "INSERT INTO third_party_integration_auths (id, connector, user_identifier, auth_string) "
                "VALUES (gen_random_uuid(), 'c', 'u', 'a')",
                "INSERT INTO users (id, client_id) VALUES (gen_random_uuid(), gen_random_uuid())"]:
        with pytest.raises(IntegrityError), engine.begin() as conn:
            conn.execute(text(sql))
