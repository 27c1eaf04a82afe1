"""Migration 3: composite indexes."""

import logging

import pytest
from sqlalchemy import inspect, text
from sqlalchemy.exc import ProgrammingError

from vemo_core.authentication.database_migration.migration_versions.V3_add_integration_indexes import (
    V3AddIntegrationIndexes,
)

INDEXES = [("third_party_integration_auths", "idx_client_id_user_id_connector", ["client_id", "user_id", "connector"]),
           ("tokens", "idx_tokens_user_id_client_id", ["id", "user_id", "client_id"]),
           ("users", "idx_client_id_identifier", ["client_id", "identifier"])]


def root(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


def index_columns(engine, table, name):
    return {i["name"]: i["column_names"] for i in inspect(engine).get_indexes(table)}.get(name)


def test_the_three_indexes_are_created_in_order(engine, migrate_to, caplog):
    migrate_to(2)
    caplog.set_level(logging.DEBUG)
    V3AddIntegrationIndexes().migrate(engine)
    assert root(caplog) == [
        "Applying migration 3: Add composite indexes for authentication queries optimization"] + [
        f"Created index '{name}'" for _, name, _ in INDEXES]
    for table, name, columns in INDEXES:
        assert index_columns(engine, table, name) == columns


def test_present_names_are_kept_whatever_their_columns(engine, migrate_to, caplog):
    migrate_to(2)
    with engine.begin() as conn:
        conn.execute(text("CREATE INDEX idx_tokens_user_id_client_id ON tokens (is_revoked)"))
    caplog.set_level(logging.DEBUG)
    V3AddIntegrationIndexes().migrate(engine)
    assert "Index 'idx_tokens_user_id_client_id' already exists" in root(caplog)
    assert index_columns(engine, "tokens", "idx_tokens_user_id_client_id") == ["is_revoked"]

    caplog.clear()
    V3AddIntegrationIndexes().migrate(engine)
    assert root(caplog)[1:] == [f"Index '{name}' already exists" for _, name, _ in INDEXES]


def test_a_failure_rolls_back_the_indexes_of_the_run(engine, migrate_to, stored_version):
    migrate_to(2)
    with engine.begin() as conn:
        conn.execute(text("CREATE TABLE idx_client_id_identifier (x int)"))  # takes the last index's name
    with pytest.raises(ProgrammingError):
        V3AddIntegrationIndexes().migrate(engine)
    assert index_columns(engine, "tokens", "idx_tokens_user_id_client_id") is None
    assert index_columns(engine, "third_party_integration_auths", "idx_client_id_user_id_connector") is None
    assert stored_version()[0] == 2


def test_get_table_indexes(engine, migrate_to):
    migrate_to(3)
    assert V3AddIntegrationIndexes()._get_table_indexes(inspect(engine), "tokens") == {
        "ix_tokens_id", "idx_tokens_user_id_client_id"}
