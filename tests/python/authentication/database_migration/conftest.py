"""Fixtures of the migration tests: an engine on an empty database and a way
to bring it to a given schema version."""

from __future__ import annotations

import pytest
from sqlalchemy import create_engine, text


def migration_classes():
    from vemo_core.authentication.database_migration import migration

    return [migration.V1initTableAuth, migration.V2multiAccountIntegration, migration.V3AddIntegrationIndexes,
            migration.V4EncryptAuthStrings, migration.V5AddFieldClientsCanGetIntegrations,
            migration.V6AddFieldTokenExpire]


@pytest.fixture
def engine(database_url):
    """An engine on a new, empty database."""
    engine = create_engine(database_url)
    yield engine
    engine.dispose()


@pytest.fixture
def migrate_to(engine, encryption_env):
    """migrate_to(version): the version table, then migrations 1..version, each
    recorded, as the runner would apply them."""
    from vemo_core.authentication.database import _create_versioning_table

    def run(version: int) -> None:
        _create_versioning_table(engine)
        for cls in migration_classes()[:version]:
            migration = cls()
            migration.migrate(engine)
            migration.record_version(engine)

    return run


@pytest.fixture
def stored_version(engine):
    def read():
        with engine.connect() as conn:
            return tuple(conn.execute(text("SELECT version, description FROM vemo_auth_database_versions")).one())

    return read
