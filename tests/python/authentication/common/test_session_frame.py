"""The repository session frame, through a small repository built here on a
test-only extension that exposes the frame (tests/toolkit/frame)."""

from __future__ import annotations

import importlib
import logging
import shutil
import subprocess
import sys
import types
import uuid
from pathlib import Path

import pytest
from sqlalchemy import text
from sqlalchemy.exc import DataError, IntegrityError

ROOT = Path(__file__).resolve().parents[4]
BUILD = ROOT / "build" / "frame_probe"


def _run(cmd):
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    if proc.returncode:
        pytest.fail(f"{' '.join(map(str, cmd))} failed:\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")


@pytest.fixture(scope="module")
def frame():
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    _run(["cmake", "-S", "tests/toolkit/frame", "-B", str(BUILD), *generator,
          "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"])
    _run(["cmake", "--build", str(BUILD), "-j", "4"])
    sys.path.insert(0, str(BUILD))
    try:
        return importlib.import_module("vemo_frame_probe")
    finally:
        sys.path.remove(str(BUILD))


def repository_module() -> types.ModuleType:
    """A module holding what a repository module imports, as the frame reads it."""
    from vemo_core.authentication import constants
    from vemo_core.exception import DatabaseConnectionException

    module = types.ModuleType("frame_test_repository")
    module.logging = logging
    module.DataError = DataError
    module.IntegrityError = IntegrityError
    module.DatabaseConnectionException = DatabaseConnectionException
    for name in ("ALREADY_EXISTS_OR_INVALID_DATA", "CONSTRAINT_OR_DATA_ERROR", "DB_CONNECTION_ERROR_MESSAGE",
                 "ERROR_LOG_MESSAGE", "INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS"):
        setattr(module, name, getattr(constants, name))
    return module


CREATE = dict(catches="integrity_or_data", log_template="CONSTRAINT_OR_DATA_ERROR", log_word="Client creation",
              message_template="ALREADY_EXISTS_OR_INVALID_DATA", entity="Client")
READ = dict(catches="data", log_template="INVALID_DATA_FORMAT_QUERY", log_word="client",
            message_template="INVALID_QUERY_PARAMETERS", entity="client")


class ClientNames:
    """A test-only repository: each method is a body and a table of clauses."""

    def __init__(self, frame, data_store, module):
        self.db = data_store.db
        self.frame = frame
        self.module = module

    def create(self, name, secret="s"):
        from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient

        def body(session):
            row = DBClient(id=uuid.uuid4(), name=name, secret=f"{secret}-{name}", is_active=True,
                           can_get_integrations=False)
            session.add(row)
            session.commit()
            session.refresh(row)
            return row.name

        return self.frame.in_session(self, self.module, body, **CREATE)

    def names(self):
        from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient

        return self.frame.in_session(self, self.module,
                                     lambda session: sorted(r.name for r in session.query(DBClient).all()))

    def by_id(self, client_id):
        from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient

        return self.frame.in_session(
            self, self.module,
            lambda session: session.query(DBClient).filter(DBClient.id == text(f"'{client_id}'")).first(), **READ)

    def run(self, body, **clauses):
        return self.frame.in_session(self, self.module, body, **clauses)


class RecordingSession:
    """Remembers the thread's session the frame used, to look at it afterwards."""

    def __init__(self, registry):
        self.registry = registry
        self.sessions = []

    def __call__(self):
        session = self.registry()
        self.sessions.append(session)
        return session


@pytest.fixture
def repo(frame, data_store):
    repository = ClientNames(frame, data_store, repository_module())
    repository.db = RecordingSession(data_store.db)
    return repository


def assert_closed(repo):
    session = repo.db.sessions[-1]
    assert not session.in_transaction()
    assert list(session) == []


def test_the_body_result_comes_back_and_the_commit_stays(repo, data_store):
    assert repo.create("alpha") == "alpha"
    assert_closed(repo)
    with data_store.engine.connect() as conn:
        assert conn.execute(text("SELECT name FROM clients")).scalars().all() == ["alpha"]
    assert repo.names() == ["alpha"]
    assert_closed(repo)


def test_an_integrity_error_becomes_the_value_error_of_the_template(repo, data_store, caplog):
    repo.create("alpha")
    caplog.set_level(logging.WARNING)
    with pytest.raises(ValueError) as info:
        repo.create("alpha", secret="other")
    assert str(info.value) == "Client already exists or invalid data."
    assert type(info.value) is ValueError
    assert isinstance(info.value.__cause__, IntegrityError)
    assert info.value.__suppress_context__
    [record] = caplog.records
    assert record.name == "root" and record.levelno == logging.WARNING
    assert record.getMessage().startswith("Client creation constraint or data error: ")
    assert record.args[1] is info.value.__cause__
    assert_closed(repo)
    assert repo.names() == ["alpha"]


def test_a_data_error_of_a_read_becomes_the_query_value_error(repo, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(ValueError, match=r"^Invalid client query parameters\.$") as info:
        repo.by_id("not-a-uuid")
    assert isinstance(info.value.__cause__, DataError)
    assert caplog.records[0].getMessage().startswith("Invalid data format for client query: ")
    assert_closed(repo)


def test_an_unreachable_server_becomes_database_connection_exception(frame, unreachable_data_store, caplog):
    from vemo_core.exception import DatabaseConnectionException

    repo = ClientNames(frame, unreachable_data_store, repository_module())
    repo.db = RecordingSession(unreachable_data_store.db)
    caplog.set_level(logging.ERROR)
    with pytest.raises(DatabaseConnectionException) as info:
        repo.names()
    cause = info.value.__cause__
    assert cause is not None
    assert str(info.value) == f"Database connection error: {cause}"
    assert info.value.status_code == 503
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.getMessage() == f"An error occurred: {cause}"
    assert_closed(repo)


@pytest.mark.parametrize("clauses, expected", [
    ({}, "DatabaseConnectionException"),                  # no first clause: everything maps
    (CREATE, "DatabaseConnectionException"),              # a ValueError is not a refusal
    ({**CREATE, "pass_value_error": True}, "ValueError"),  # passed unchanged where asked
])
def test_a_value_error_of_the_body(repo, caplog, clauses, expected):
    error = ValueError("Client not found.")

    def body(session):
        session.execute(text("SELECT 1"))
        raise error

    caplog.set_level(logging.WARNING)
    with pytest.raises(Exception) as info:
        repo.run(body, **clauses)
    assert type(info.value).__name__ == expected
    if expected == "ValueError":
        assert info.value is error and caplog.records == []
    else:
        assert info.value.__cause__ is error
    assert_closed(repo)


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_errors_outside_exception_pass_unmapped_and_unlogged(repo, caplog, error):
    def body(session):
        session.execute(text("SELECT 1"))
        raise error

    caplog.set_level(logging.DEBUG)
    with pytest.raises(BaseException) as info:
        repo.run(body, **CREATE)
    assert info.value is error
    assert [r for r in caplog.records if r.name == "root"] == []
    assert_closed(repo)


def test_uncommitted_writes_are_discarded_when_the_session_closes(repo, data_store):
    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient

    def body(session):
        session.add(DBClient(id=uuid.uuid4(), name="pending", secret="p"))
        session.flush()
        return "done"

    assert repo.run(body) == "done"
    assert_closed(repo)
    assert repo.names() == []


def test_collaborators_are_looked_up_at_call_time(repo, caplog):
    class Refused(Exception):
        pass

    repo.module.DataError = Refused
    repo.module.INVALID_QUERY_PARAMETERS = "Bad {entity}!"

    def body(session):
        raise Refused("nope")

    with pytest.raises(ValueError, match=r"^Bad client!$"):
        repo.run(body, **READ)


def test_taking_and_entering_the_session_are_outside_the_clauses(frame, caplog):
    class Repo:
        def db(self):
            raise RuntimeError("no registry")

    with pytest.raises(RuntimeError, match="no registry"):
        frame.in_session(Repo(), repository_module(), lambda session: None)
    assert caplog.records == []


def test_an_error_of_the_clause_itself_keeps_the_caught_one_as_context(repo):
    class BadText(Exception):
        def __str__(self):
            raise LookupError("no text")

    error = BadText()

    def body(session):
        raise error

    with pytest.raises(LookupError) as info:
        repo.run(body)
    assert info.value.__context__ is error
    assert_closed(repo)


class Manager:
    def __init__(self, swallow=False):
        self.calls = []
        self.swallow = swallow

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type, exc))
        return self.swallow


def test_with_block_runs_the_with_statement(frame):
    manager = Manager()
    assert frame.with_block(manager, lambda value: value * 2) == "valuevalue"
    assert manager.calls == ["enter", ("exit", None, None, )]

    error = KeyError("k")

    def fail(value):
        raise error

    with pytest.raises(KeyError) as info:
        frame.with_block(manager, fail)
    assert info.value is error
    assert manager.calls[-1] == ("exit", KeyError, error)

    swallowing = Manager(swallow=True)
    assert frame.with_block(swallowing, fail) is None


# ------------------------------------------------- the connection lost before the session closes


def drop_connection(engine, session):
    """The server ends the connection of the session's open transaction; returns
    once the server process serving it has gone, so closing the session (which
    rolls the transaction back) meets a dead connection."""
    pid = session.execute(text("SELECT pg_backend_pid()")).scalar_one()
    with engine.connect() as admin:
        assert admin.execute(text("SELECT pg_terminate_backend(:pid, 30000)"), {"pid": pid}).scalar_one()


class Refused(Exception):
    pass


@pytest.mark.parametrize("ending", ["returns", "raises", "raises a passed ValueError"])
def test_closing_on_a_lost_connection(repo, data_store, caplog, ending):
    """The rollback of closing fails. After a body that returned, that failure is the
    call's database error; after a body that raised, the body's exception stands."""
    from sqlalchemy.exc import OperationalError

    from vemo_core.exception import DatabaseConnectionException

    raised = {"raises": LookupError("the body's own"), "raises a passed ValueError": ValueError("mine")}.get(ending)

    def body(session):
        drop_connection(data_store.engine, session)
        if raised is not None:
            raise raised
        return "done"

    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as info:
        repo.run(body, **CREATE, pass_value_error=True)
    errors = [r for r in caplog.records if r.name == "root"]
    if ending == "raises a passed ValueError":
        assert info.value is raised and errors == []
    else:
        assert type(info.value) is DatabaseConnectionException
        cause = info.value.__cause__
        if ending == "raises":
            assert cause is raised
        else:
            assert isinstance(cause, OperationalError)
        assert str(info.value) == f"Database connection error: {cause}"
        assert [(r.levelno, r.msg, r.args) for r in errors] == [(logging.ERROR, "An error occurred: %s", (cause,))]
    # The thread's session serves the next call.
    assert repo.names() == []
    assert_closed(repo)


# ---------------------------------------------------------------- the real repositories' failing writes

MARKER = "bound-value-7f3c9a"
TOO_LONG = "x" * (1 << 20)  # longer than an index row may be: the insert fails in the database


def _client_write():
    from vemo_core.authentication.client.repository.models import ClientModel
    from vemo_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    record = ClientModel(id=uuid.uuid4(), name=TOO_LONG, secret=MARKER, is_active=True)
    return SqlAlchemyClientRepository, "create_client", record, MARKER, "secret"


def _user_write():
    from vemo_core.authentication.user.repository.models import UserModel
    from vemo_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    record = UserModel(id=uuid.uuid4(), identifier=TOO_LONG, secret=f"$argon2id$v=19${MARKER}",
                       secret_preview=f"sk-user-...{MARKER}", is_active=True, client_id=uuid.uuid4())
    return SqlAlchemyUserRepository, "create_user", record, MARKER, "secret_preview"


def _integration_write():
    from vemo_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
    from vemo_core.authentication.plugin.repository.sqlalchemy.repository import (
        SqlAlchemyThirdPartyIntegrationRepository,
    )

    # No such client: the foreign key refuses the row.
    record = ThirdPartyIntegrationAuth(client_id=uuid.uuid4(), user_id=uuid.uuid4(), connector="github",
                                       user_identifier="ana", auth_string=MARKER, auth_scopes=["repo"])
    return SqlAlchemyThirdPartyIntegrationRepository, "create_integration", record, MARKER, "auth_string"


def _token_write():
    from vemo_core.authentication.token.repository.models import Token
    from vemo_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository

    # Out of the column's integer range: the database refuses the value.
    record = Token(id=uuid.uuid4(), user_id=uuid.uuid4(), client_id=uuid.uuid4(), is_revoked=False,
                   expires_at=1 << 40)
    return SqlAlchemyTokenRepository, "create_token", record, str(1 << 40), "expires_at"


@pytest.mark.parametrize("failing_write", [_client_write, _user_write, _integration_write, _token_write],
                         ids=["client", "user", "integration", "token"])
def test_a_failed_write_shows_no_bound_value(data_store, caplog, failing_write):
    from sqlalchemy.exc import StatementError

    from vemo_core.exception import DatabaseConnectionException

    repository_class, method, record, marker, column = failing_write()
    caplog.set_level(logging.DEBUG)
    with pytest.raises((ValueError, DatabaseConnectionException)) as info:
        getattr(repository_class(data_store), method)(record)
    cause = info.value.__cause__
    assert isinstance(cause, StatementError)
    logged = [r for r in caplog.records if r.name == "root"]
    assert [r.args[-1] for r in logged] == [cause]  # the same error object is logged and chained
    assert "[SQL parameters hidden due to hide_parameters=True]" in str(cause)
    # The parameters keep their names, not their values: not even an error whose
    # flag a handler turns off again shows them.
    assert cause.params[column] == "[hidden]"
    cause.hide_parameters = False
    shown = [str(info.value), str(cause), repr(cause.params)] + [r.getMessage() for r in logged]
    assert not [text for text in shown if marker in text]
