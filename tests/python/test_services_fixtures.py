"""The test servers are real and every test gets its own, empty database and Redis db."""

import pytest
from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url

_databases_seen: list[str] = []


@pytest.mark.parametrize("round_", [1, 2])
def test_database_url_is_a_fresh_postgres_database(round_, database_url, postgres_url):
    name = make_url(database_url).database
    engine = create_engine(database_url)
    try:
        with engine.begin() as conn:
            assert conn.execute(text("select 1")).scalar_one() == 1
            assert conn.execute(text("select current_database()")).scalar_one() == name
            assert conn.execute(text("select count(*) from pg_tables where schemaname = 'public'")).scalar_one() == 0
            conn.execute(text("create table marker (id int)"))
    finally:
        engine.dispose()

    # Databases of earlier tests are distinct and already dropped.
    assert name not in _databases_seen
    admin = create_engine(postgres_url)
    try:
        with admin.connect() as conn:
            existing = set(conn.execute(text("select datname from pg_database")).scalars())
    finally:
        admin.dispose()
    assert existing.isdisjoint(_databases_seen)
    _databases_seen.append(name)


@pytest.mark.parametrize("round_", [1, 2])
def test_redis_db_is_flushed_for_each_test(round_, redis_client, redis_db):
    assert redis_client.dbsize() == 0
    # Fails on the second round unless the db was flushed in between.
    assert redis_client.set("vemo:fixture", f"round {round_}", nx=True)
    assert redis_client.get("vemo:fixture") == f"round {round_}"
    assert redis_client.connection_pool.connection_kwargs["db"] == redis_db.db


def test_run_python_uses_a_fresh_interpreter_with_env_overrides(run_python, monkeypatch):
    monkeypatch.setenv("VEMO_FIXTURE_DROP", "x")
    result = run_python(
        "import os, sys; print(os.environ['VEMO_FIXTURE_SET'], 'VEMO_FIXTURE_DROP' in os.environ, "
        "'services' in sys.modules)",
        env={"VEMO_FIXTURE_SET": "yes", "VEMO_FIXTURE_DROP": None},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["yes", "False", "False"]
