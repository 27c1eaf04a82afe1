"""Migration 4: encryption of the stored credentials, in locked batches."""

import logging
import threading

import pytest
from sqlalchemy import inspect, text

from vemo_core.authentication.database_migration.migration_versions import V4_encrypt_auth_strings as v4
from vemo_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings import (
    V4EncryptAuthStrings,
)
from vemo_core.authentication.security.encryption_manager import EncryptionManager

LOGGER = "vemo_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings"


def lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def add_rows(engine, secrets):
    """Rows in the old format: plain-text credentials; returns their ids in id order."""
    with engine.begin() as conn:
        for i, secret in enumerate(secrets):
            conn.execute(text(
                "INSERT INTO third_party_integration_auths (id, connector, user_identifier, auth_string, auth_scopes, "
                "selected, created_at) VALUES (gen_random_uuid(), 'github', :ident, :s, '{repo}', TRUE, now())"),
                {"ident": f"acct{i}", "s": secret})
        return [str(r[0]) for r in conn.execute(text("SELECT id FROM third_party_integration_auths ORDER BY id"))]


def stored(engine):
    with engine.connect() as conn:
        return {r.user_identifier: (r.auth_string, r.is_encrypted) for r in conn.execute(
            text("SELECT user_identifier, auth_string, is_encrypted FROM third_party_integration_auths"))}


def plain(engine):
    with engine.connect() as conn:
        return dict(conn.execute(text("SELECT user_identifier, auth_string FROM third_party_integration_auths")).all())


def has_column(engine):
    return "is_encrypted" in [c["name"] for c in inspect(engine).get_columns("third_party_integration_auths")]


@pytest.fixture
def at_version_3(engine, migrate_to):
    migrate_to(3)
    return engine


def test_the_class():
    assert V4EncryptAuthStrings.version == 4
    assert V4EncryptAuthStrings.description == (
        "Encrypt existing plaintext auth_strings in third_party_integration_auths table")
    assert v4.logger.name == LOGGER


def test_an_empty_table_gets_the_column(at_version_3, encryption_env, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    V4EncryptAuthStrings().migrate(at_version_3)
    assert lines(caplog) == ["Starting migration V4: Encrypting auth_strings", "is_encrypted column ready",
                             "This worker processed 0 records. No more work available."]
    column = {c["name"]: c for c in inspect(at_version_3).get_columns("third_party_integration_auths")}["is_encrypted"]
    assert column["nullable"] is True and column["default"] == "false"


def test_120_rows_round_trip_in_batches_of_50(at_version_3, encryption_env, caplog):
    secrets = [f"token-{i}" for i in range(118)] + ["", '{"a": 1}']
    ids = add_rows(at_version_3, secrets)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    V4EncryptAuthStrings().migrate(at_version_3)

    info = lines(caplog, logging.INFO)
    assert [m for m in info if m.startswith("Encrypted record ")] == [f"Encrypted record {i}" for i in ids]
    assert [m for m in info if m.startswith(("Batch", "This"))] == [
        "Batch completed: 50/50 records processed by this worker. Worker total: 50",
        "Batch completed: 50/50 records processed by this worker. Worker total: 100",
        "Batch completed: 20/20 records processed by this worker. Worker total: 120",
        "This worker processed 120 records. No more work available.",
    ]
    manager = EncryptionManager()
    after = stored(at_version_3)
    assert {k: (manager.decrypt(s), e) for k, (s, e) in after.items()} == {
        f"acct{i}": (secret, True) for i, secret in enumerate(secrets)}
    assert after["acct118"] == ("", True)
    assert all(s != secrets[i] for i, (s, _) in enumerate(after.values()) if secrets[i])


def test_null_marks_are_taken_and_true_marks_are_left(at_version_3, encryption_env):
    add_rows(at_version_3, ["a", "b", "c"])
    with at_version_3.begin() as conn:
        conn.execute(text("ALTER TABLE third_party_integration_auths ADD COLUMN is_encrypted BOOLEAN DEFAULT FALSE"))
        conn.execute(text("UPDATE third_party_integration_auths SET is_encrypted = NULL WHERE user_identifier = 'acct1'"))
        conn.execute(text("UPDATE third_party_integration_auths SET is_encrypted = TRUE WHERE user_identifier = 'acct2'"))
    V4EncryptAuthStrings().migrate(at_version_3)
    after = stored(at_version_3)
    manager = EncryptionManager()
    assert manager.decrypt(after["acct0"][0]) == "a" and manager.decrypt(after["acct1"][0]) == "b"
    assert after["acct2"] == ("c", True)


class FailingOn:
    """Encrypts like a tag; fails at the n-th call."""

    def __init__(self, n):
        self.n = n
        self.calls = 0

    def __call__(self):
        return self

    def encrypt(self, plain):
        self.calls += 1
        if self.calls == self.n:
            raise OSError("no entropy")
        return f"enc:{plain}"


def test_a_failure_rolls_back_every_batch_and_the_column(at_version_3, monkeypatch, caplog):
    ids = add_rows(at_version_3, [f"s{i}" for i in range(60)])
    monkeypatch.setattr(v4, "EncryptionManager", FailingOn(53))  # the third record of the second batch
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(RuntimeError) as info:
        V4EncryptAuthStrings().migrate(at_version_3)
    assert str(info.value) == f"Failed to update record {ids[52]}"
    assert isinstance(info.value.__cause__, OSError)
    assert lines(caplog, logging.ERROR) == [f"Failed to encrypt record {ids[52]}: no entropy"]
    assert not has_column(at_version_3)
    assert plain(at_version_3) == {f"acct{i}": f"s{i}" for i in range(60)}


def test_a_batch_without_progress_stops_with_runtime_error(at_version_3, encryption_env, caplog):
    add_rows(at_version_3, ["a", "b"])
    with at_version_3.begin() as conn:
        # A trigger that drops every update: the guarded UPDATE changes nothing.
        conn.execute(text("CREATE FUNCTION skip_update() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RETURN NULL; END $$"))
        conn.execute(text("CREATE TRIGGER skip BEFORE UPDATE ON third_party_integration_auths "
                          "FOR EACH ROW EXECUTE FUNCTION skip_update()"))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(RuntimeError, match="no progress"):
        V4EncryptAuthStrings().migrate(at_version_3)
    assert len([m for m in lines(caplog, logging.DEBUG) if m.endswith("already processed by another worker")]) == 2
    assert not has_column(at_version_3)
    assert plain(at_version_3) == {"acct0": "a", "acct1": "b"}


def test_missing_variables_fail_before_the_transaction(at_version_3, monkeypatch):
    EncryptionManager._reset_singleton()
    monkeypatch.delenv("VEMO_AUTH_ENCRYPTION_PASSWORD", raising=False)
    monkeypatch.delenv("VEMO_AUTH_ENCRYPTION_SALT", raising=False)
    try:
        with pytest.raises(ValueError):
            V4EncryptAuthStrings().migrate(at_version_3)
    finally:
        EncryptionManager._reset_singleton()
    assert not has_column(at_version_3)


def test_two_runs_at_once_encrypt_each_row_once(at_version_3, encryption_env, caplog):
    secrets = [f"secret-{i}" for i in range(120)]
    add_rows(at_version_3, secrets)
    caplog.set_level(logging.INFO, logger=LOGGER)
    errors = []
    start = threading.Barrier(2)

    def run():
        try:
            start.wait()
            V4EncryptAuthStrings().migrate(at_version_3)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=run) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(120)
    assert errors == []
    totals = sorted(m for m in lines(caplog) if m.startswith("This worker processed "))
    assert totals == ["This worker processed 0 records. No more work available.",
                      "This worker processed 120 records. No more work available."]
    manager = EncryptionManager()
    assert {k: (manager.decrypt(s), e) for k, (s, e) in stored(at_version_3).items()} == {
        f"acct{i}": (s, True) for i, s in enumerate(secrets)}


# ------------------------------------------------------------ a failing record shows no credential

SECRETS = [f"plain-credential-{i}-7c1e9d" for i in range(3)]


def exception_chain(error):
    """Every exception reachable from `error` through __cause__ and __context__."""
    seen, todo = [], [error]
    while todo:
        exc = todo.pop()
        if exc is None or any(exc is s for s in seen):
            continue
        seen.append(exc)
        todo += [exc.__cause__, exc.__context__]
    return seen


def shown_texts(error, records):
    """What a host could show of the failure: the log records formatted with their
    tracebacks, and every exception of the chain with its arguments and, for
    SQLAlchemy's statement errors, the statement and the parameters."""
    import traceback

    from sqlalchemy.exc import StatementError

    formatter = logging.Formatter("%(name)s %(levelname)s %(message)s")
    texts = [formatter.format(r) for r in records] + [repr(r.args) for r in records]
    texts.append("".join(traceback.format_exception(error)))
    for exc in exception_chain(error):
        texts += [str(exc), repr(exc), repr(exc.args)]
        if isinstance(exc, StatementError):
            texts += [str(exc.statement), str(exc.params), repr(exc.params)]
    return texts


@pytest.fixture
def failing(at_version_3):
    """SECRETS stored in the old form; the second record's update is cancelled as a
    statement time-out would cancel it. The id of that record."""
    add_rows(at_version_3, SECRETS)
    with at_version_3.begin() as conn:
        failing = str(conn.execute(text(
            "SELECT id FROM third_party_integration_auths WHERE user_identifier = 'acct1'")).scalar_one())
        conn.execute(text(
            "CREATE FUNCTION cancel_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
            "IF OLD.user_identifier = 'acct1' THEN "
            "RAISE EXCEPTION 'canceling statement due to statement timeout' USING ERRCODE = '57014'; "
            "END IF; RETURN NEW; END $$"))
        conn.execute(text("CREATE TRIGGER cancel BEFORE UPDATE ON third_party_integration_auths "
                          "FOR EACH ROW EXECUTE FUNCTION cancel_update()"))
    return failing


def test_a_record_whose_update_fails_shows_its_credential_nowhere(at_version_3, failing,
                                                                  encryption_env, caplog):
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db

    caplog.set_level(logging.DEBUG)
    with pytest.raises(RuntimeError) as info:
        initialize_authentication_db(SQLAlchemySQLDataStore(engine_or_url=at_version_3))

    assert str(info.value) == f"Failed to update record {failing}"
    assert type(info.value.__cause__).__name__ == "OperationalError"
    assert lines(caplog, logging.ERROR) == [f"Failed to encrypt record {failing}: {info.value.__cause__}"]
    leaks = [t for t in shown_texts(info.value, caplog.records) if any(s in t for s in SECRETS)]
    assert leaks == []
    assert plain(at_version_3) == {f"acct{i}": s for i, s in enumerate(SECRETS)}
    assert not has_column(at_version_3)


class DropsTheFailedTransaction(logging.Handler):
    """On the migration's ERROR line, the server ends the connection whose
    transaction the failed UPDATE aborted, and only that one; so the rollback
    on the way out meets a dead connection."""

    def __init__(self, url):
        super().__init__(logging.ERROR)
        self.url = url
        self.dropped = []

    def emit(self, record):
        from sqlalchemy import create_engine
        from sqlalchemy.pool import NullPool

        admin = create_engine(self.url, poolclass=NullPool)
        try:
            with admin.connect() as conn:
                self.dropped += conn.execute(text(
                    "SELECT pg_terminate_backend(pid, 30000) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND state = 'idle in transaction (aborted)'")).scalars().all()
        finally:
            admin.dispose()


def test_a_connection_lost_before_the_rollback_leaves_the_record_error(at_version_3, failing,
                                                                      encryption_env, caplog):
    dropping = DropsTheFailedTransaction(at_version_3.url.render_as_string(hide_password=False))
    logging.getLogger(LOGGER).addHandler(dropping)
    caplog.set_level(logging.DEBUG)
    try:
        with pytest.raises(RuntimeError) as info:
            V4EncryptAuthStrings().migrate(at_version_3)
    finally:
        logging.getLogger(LOGGER).removeHandler(dropping)
    assert dropping.dropped == [True]
    assert str(info.value) == f"Failed to update record {failing}"
    assert type(info.value.__cause__).__name__ == "OperationalError"
    assert [t for t in shown_texts(info.value, caplog.records) if any(s in t for s in SECRETS)] == []
    at_version_3.dispose()  # its pool may hold the dropped connection
    assert plain(at_version_3) == {f"acct{i}": s for i, s in enumerate(SECRETS)}
    assert not has_column(at_version_3)
