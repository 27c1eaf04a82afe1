"""Migration 2: several accounts per connector."""

import logging

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import IntegrityError, ProgrammingError

from vemo_core.authentication.database_migration.migration_versions.V2_multi_account_integration import (
    V2multiAccountIntegration,
)


def root(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def unique(insp, table):
    return [(c["name"], c["column_names"]) for c in insp.get_unique_constraints(table)]


def add_rows(engine, rows):
    with engine.begin() as conn:
        conn.execute(text("INSERT INTO clients (id) VALUES ('00000000-0000-4000-8000-000000000001')"))
        conn.execute(text("INSERT INTO users (id, client_id) VALUES ('00000000-0000-4000-8000-000000000002', "
                          "'00000000-0000-4000-8000-000000000001')"))
        for ident in rows:
            conn.execute(text(
                "INSERT INTO third_party_integration_auths (id, user_id, client_id, connector, user_identifier, "
                "auth_string, auth_scopes) VALUES (gen_random_uuid(), '00000000-0000-4000-8000-000000000002', "
                "'00000000-0000-4000-8000-000000000001', 'github', :ident, 'a', '{}')"), {"ident": ident})


def test_on_fresh_tables(engine, migrate_to, caplog):
    migrate_to(1)
    caplog.set_level(logging.DEBUG)
    V2multiAccountIntegration().migrate(engine)
    assert root(caplog) == ["Applying migration 2: Multi Account Integration",
                            "Constraint 'uix_client_user_connector' does not exist"]
    insp = inspect(engine)
    assert unique(insp, "users") == [("uix_identifier_client", ["identifier", "client_id"])]
    assert unique(insp, "third_party_integration_auths") == [
        ("uix_client_user_connector_user_identifier", ["client_id", "user_id", "connector", "user_identifier"])]
    cols = {c["name"]: c for c in insp.get_columns("third_party_integration_auths")}
    assert (cols["selected"]["nullable"], cols["created_at"]["nullable"]) == (False, False)
    assert (cols["selected"]["default"], cols["created_at"]["default"]) == (None, None)


def test_existing_rows_are_selected_at_one_time_and_the_legacy_constraint_goes(engine, migrate_to, caplog):
    migrate_to(1)
    with engine.begin() as conn:
        conn.execute(text("ALTER TABLE third_party_integration_auths ADD CONSTRAINT uix_client_user_connector "
                          "UNIQUE (client_id, user_id, connector)"))
    add_rows(engine, ["one"])
    V2multiAccountIntegration().migrate(engine)
    add_rows_again = text(
        "INSERT INTO third_party_integration_auths (id, user_id, client_id, connector, user_identifier, auth_string, "
        "auth_scopes, selected, created_at) SELECT gen_random_uuid(), user_id, client_id, connector, 'two', 'a', "
        "'{}', FALSE, now() FROM third_party_integration_auths")
    with engine.begin() as conn:
        conn.execute(add_rows_again)
        rows = conn.execute(text("SELECT user_identifier, selected FROM third_party_integration_auths "
                                 "ORDER BY 1")).all()
    assert [tuple(r) for r in rows] == [("one", True), ("two", False)]


def test_several_existing_rows_share_the_transaction_time(engine, migrate_to):
    migrate_to(1)
    add_rows(engine, ["a", "b", "c"])
    V2multiAccountIntegration().migrate(engine)
    with engine.connect() as conn:
        assert conn.execute(text("SELECT count(DISTINCT created_at), bool_and(selected) "
                                 "FROM third_party_integration_auths")).one() == (1, True)
        with pytest.raises(IntegrityError):
            conn.execute(text("INSERT INTO third_party_integration_auths (id, connector, user_identifier, "
                              "auth_string, auth_scopes, created_at) VALUES (gen_random_uuid(), 'c', 'u', 'a', "
                              "'{}', now())"))


def test_an_existing_users_constraint_is_kept(engine, migrate_to, caplog):
    migrate_to(1)
    with engine.begin() as conn:
        conn.execute(text("ALTER TABLE users ADD CONSTRAINT uix_identifier_client UNIQUE (secret)"))
    caplog.set_level(logging.DEBUG)
    V2multiAccountIntegration().migrate(engine)
    assert "Constraint 'uix_identifier_client' already exists" in root(caplog)
    assert inspect(engine).get_unique_constraints("users")[0]["column_names"] == ["secret"]


def test_duplicate_accounts_fail_and_change_nothing(engine, migrate_to, stored_version):
    migrate_to(1)
    add_rows(engine, ["same", "same"])
    with pytest.raises(IntegrityError):
        V2multiAccountIntegration().migrate(engine)
    assert inspect(engine).get_unique_constraints("users") == []
    assert "selected" not in [c["name"] for c in inspect(engine).get_columns("third_party_integration_auths")]
    assert stored_version()[0] == 1


def test_a_second_run_fails(engine, migrate_to):
    migrate_to(2)
    with pytest.raises(ProgrammingError):
        V2multiAccountIntegration().migrate(engine)


def test_has_unique_constraint(engine, migrate_to):
    migrate_to(2)
    m = V2multiAccountIntegration()
    insp = inspect(engine)
    assert m._table_has_unique_constraint(insp, "users", "uix_identifier_client") is True
    assert m._table_has_unique_constraint(insp, "users", "ix_users_identifier") is False
    assert m._table_has_unique_constraint(insp, "tokens", "x") is False
