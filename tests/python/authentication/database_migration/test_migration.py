"""vemo_core.authentication.database_migration.migration: the runner."""

import logging

import pytest

from vemo_core.authentication.database_migration import migration
from vemo_core.authentication.database_migration.base_migration import DbMigration
from vemo_core.authentication.database_migration.migration import run_migrations

NAMES = ["V1initTableAuth", "V2multiAccountIntegration", "V3AddIntegrationIndexes", "V4EncryptAuthStrings",
         "V5AddFieldClientsCanGetIntegrations", "V6AddFieldTokenExpire"]


def root(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "root"]


@pytest.fixture
def fakes(monkeypatch):
    """The six listed classes replaced by migrations that only record their calls."""
    calls = []

    def make(name, version, fail=False):
        def migrate(self, engine):
            calls.append(("migrate", name, engine))
            if fail:
                raise RuntimeError(f"{name} failed")

        def record_version(self, engine):
            calls.append(("record", name, engine))

        return type(name, (DbMigration,), {"version": version, "migrate": migrate, "record_version": record_version})

    def install(versions, fail=None):
        for name, version in zip(NAMES, versions):
            monkeypatch.setattr(migration, name, make(name, version, fail == name))

    return calls, install


def test_a_database_at_version_3_runs_4_to_6(fakes, caplog):
    calls, install = fakes
    install([1, 2, 3, 4, 5, 6])
    caplog.set_level(logging.DEBUG)
    run_migrations("engine", 3)
    assert calls == [(step, name, "engine") for name in NAMES[3:] for step in ("migrate", "record")]
    assert root(caplog) == [f"Skipping migration {v} (current version: 3)" for v in (1, 2, 3)] + [
        x for v, name in zip((4, 5, 6), NAMES[3:]) for x in (f"Running migration: {name}", f"Migration {v} applied.")]


def test_the_default_version_is_0_and_the_order_is_by_integer_version(fakes):
    calls, install = fakes
    install(["3", 1, 2.0, 6, 5, 4])  # listed out of order; versions of several types
    run_migrations("engine")
    order = [name for step, name, _ in calls if step == "migrate"]
    assert order == [NAMES[1], NAMES[2], NAMES[0], NAMES[5], NAMES[4], NAMES[3]]


def test_equal_versions_keep_the_listed_order(fakes):
    calls, install = fakes
    install([1, 1, 1, 1, 1, 1])
    run_migrations("engine", 0)
    assert [name for step, name, _ in calls if step == "migrate"] == NAMES


def test_a_failing_migration_stops_the_runner_unrecorded(fakes):
    calls, install = fakes
    install([1, 2, 3, 4, 5, 6], fail="V3AddIntegrationIndexes")
    with pytest.raises(RuntimeError, match="V3AddIntegrationIndexes failed"):
        run_migrations("engine", 1)
    assert [(step, name) for step, name, _ in calls] == [
        ("migrate", NAMES[1]), ("record", NAMES[1]), ("migrate", NAMES[2])]


def test_a_version_above_every_migration_skips_them_all(fakes, caplog):
    calls, install = fakes
    install([1, 2, 3, 4, 5, 6])
    caplog.set_level(logging.DEBUG)
    run_migrations("engine", 42)
    assert calls == []
    assert root(caplog) == [f"Skipping migration {v} (current version: 42)" for v in range(1, 7)]


def test_the_real_list(engine, migrate_to, stored_version, encryption_env):
    assert [getattr(migration, n).version for n in NAMES] == [1, 2, 3, 4, 5, 6]
    assert [getattr(migration, n).__name__ for n in NAMES] == NAMES
    migrate_to(3)
    assert stored_version() == (3, "Add composite indexes for authentication queries optimization")
    run_migrations(engine, 3)
    assert stored_version() == (6, "Add field to tokens table to indicate expiration time")
