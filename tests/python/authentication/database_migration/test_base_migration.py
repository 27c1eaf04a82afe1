"""vemo_core.authentication.database_migration.base_migration: the migration contract."""

import logging

import pytest

from vemo_core.authentication.database_migration import base_migration
from vemo_core.authentication.database_migration.base_migration import DbMigration


def test_the_base_and_a_subclass_without_migrate_cannot_be_built():
    with pytest.raises(TypeError):
        DbMigration()

    class NoMigrate(DbMigration):
        version = 9

    with pytest.raises(TypeError):
        NoMigrate()


def test_the_contract():
    import abc

    assert DbMigration.__bases__ == (abc.ABC,)
    assert DbMigration.__doc__ == "Base class for database migrations."
    assert DbMigration.description == ""
    assert not hasattr(DbMigration, "version")
    assert DbMigration.__annotations__ == {"version": int, "description": str}
    assert DbMigration.migrate.__isabstractmethod__
    assert DbMigration.migrate.__doc__ == "Apply the migration."
    import vemo_core.authentication.database_migration as package
    assert package.__doc__ == "database migration."


@pytest.mark.parametrize("description, recorded", [
    ("", "Migration for 7"),
    (None, "Migration for 7"),
    ("Seventh", "Seventh"),
])
def test_record_version_writes_the_one_row(engine, migrate_to, stored_version, caplog, description, recorded):
    migrate_to(0)

    class Seventh(DbMigration):
        version = 7

        def migrate(self, engine):
            pass

    Seventh.description = description
    caplog.set_level(logging.DEBUG)
    Seventh().record_version(engine)
    assert stored_version() == (7, recorded)
    assert [r.getMessage() for r in caplog.records if r.name == "root"] == [
        "Recorded migration v7 in database_versions table."]


def test_record_version_reads_text_and_logging_from_its_module(engine, migrate_to, monkeypatch):
    migrate_to(0)
    seen = []
    monkeypatch.setattr(base_migration, "text", lambda sql: seen.append(sql) or __import__("sqlalchemy").text(sql))

    class Eighth(DbMigration):
        version = 8

        def migrate(self, engine):
            pass

    Eighth().record_version(engine)
    assert seen == ["UPDATE vemo_auth_database_versions SET version = :version, description = :description "]
