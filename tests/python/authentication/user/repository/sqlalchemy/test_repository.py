"""SqlAlchemyUserRepository on a real database: client-scoped lookups, creation,
and the mapping of database failures."""

from __future__ import annotations

import logging
import threading
import uuid

import pytest
from sqlalchemy import text
from sqlalchemy.exc import DataError, IntegrityError, OperationalError

from vemo_core.authentication.user.repository.base_repository import BaseRepository
from vemo_core.authentication.user.repository.models import UserModel
from vemo_core.authentication.user.repository.sqlalchemy import repository as repository_module
from vemo_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vemo_core.exception import DatabaseConnectionException


def new_user(client_id, identifier="ana", **changes) -> UserModel:
    values = dict(id=uuid.uuid4(), identifier=identifier, secret="$argon2id$hash",
                  secret_preview="sk-user-...abcdefgh", is_active=True, client_id=client_id)
    values.update(changes)
    return UserModel(**values)


def stored_count(data_store) -> int:
    with data_store.engine.connect() as conn:
        return conn.execute(text("SELECT count(*) FROM users")).scalar_one()


@pytest.fixture
def repo(data_store):
    return SqlAlchemyUserRepository(data_store)


def test_class_and_constructor(data_store):
    assert issubclass(SqlAlchemyUserRepository, BaseRepository)
    assert SqlAlchemyUserRepository.__doc__ == "User repository."
    repo = SqlAlchemyUserRepository(data_store=data_store)
    assert repo.db is data_store.db and vars(repo) == {"db": data_store.db}


def test_create_then_look_up_by_id_and_identifier(repo, make_client):
    client_id = make_client()
    user = new_user(client_id)
    created = repo.create_user(user)
    assert type(created) is UserModel and created is not user
    assert created == user
    by_id = repo.get_user(client_id, user.id)
    by_identifier = repo.get_user_by_identifier(client_id=client_id, identifier="ana")
    assert by_id == by_identifier == user
    assert by_id is not repo.get_user(client_id, user.id)  # a new record every call


def test_lookups_are_scoped_to_the_client(repo, make_client):
    client_id, other_client = make_client(), make_client()
    user = repo.create_user(new_user(client_id))
    assert repo.get_user(other_client, user.id) is None
    assert repo.get_user_by_identifier(other_client, "ana") is None
    assert repo.get_user(client_id, uuid.uuid4()) is None
    assert repo.get_user_by_identifier(client_id, "ANA") is None
    assert repo.get_user_by_identifier(client_id, " ana") is None


def test_an_inactive_user_is_found(repo, make_client):
    client_id = make_client()
    user = repo.create_user(new_user(client_id, is_active=False))
    assert repo.get_user(client_id, user.id).is_active is False
    assert repo.get_user_by_identifier(client_id, "ana").is_active is False


def test_a_user_without_id_gets_a_fresh_version_4_id(repo, make_client):
    client_id = make_client()
    created = repo.create_user(new_user(client_id, id=None))
    assert isinstance(created.id, uuid.UUID) and created.id.version == 4
    assert repo.get_user(client_id, created.id) == created


@pytest.mark.parametrize("case", ["identifier of another client", "identifier of the same client",
                                  "unknown client"])
def test_refused_rows_raise_value_error_after_a_warning(repo, make_client, data_store, caplog, case):
    client_id, other_client = make_client(), make_client()
    repo.create_user(new_user(other_client, identifier="taken"))
    repo.create_user(new_user(client_id, identifier="mine"))
    user = {"identifier of another client": new_user(client_id, identifier="taken"),
            "identifier of the same client": new_user(client_id, identifier="mine"),
            "unknown client": new_user(uuid.uuid4(), identifier="fresh")}[case]
    if case == "identifier of another client":
        assert repo.get_user_by_identifier(client_id, "taken") is None
    with caplog.at_level(logging.WARNING, logger="root"):
        with pytest.raises(ValueError) as info:
            repo.create_user(user)
    assert str(info.value) == "User already exists or invalid data."
    assert isinstance(info.value.__cause__, IntegrityError)
    record = next(r for r in caplog.records if r.levelno == logging.WARNING)
    assert record.name == "root" and record.msg == "%s constraint or data error: %s"
    assert record.args[0] == "User creation" and record.args[1] is info.value.__cause__
    assert stored_count(data_store) == 2
    assert repo.get_user(user.client_id, user.id) is None  # the session is usable again


def test_malformed_lookup_value_raises_value_error(repo, make_client, caplog):
    client_id = make_client()
    with caplog.at_level(logging.WARNING, logger="root"):
        with pytest.raises(ValueError) as info:
            repo.get_user_by_identifier(client_id, "nul\x00byte")
    assert str(info.value) == "Invalid user query parameters."
    assert isinstance(info.value.__cause__, DataError)
    record = caplog.records[-1]
    assert record.msg == "Invalid data format for %s query: %s" and record.args[0] == "user"


def test_concurrent_creation_of_one_identifier(repo, make_client):
    client_id = make_client()
    barrier = threading.Barrier(2)
    outcomes = []

    def create():
        barrier.wait()
        try:
            outcomes.append(repo.create_user(new_user(client_id, identifier="race")))
        except ValueError as error:
            outcomes.append(error)

    threads = [threading.Thread(target=create) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(type(o).__name__ for o in outcomes) == ["UserModel", "ValueError"]
    stored = repo.get_user_by_identifier(client_id, "race")
    assert stored in outcomes


def test_failure_after_the_commit_reports_a_connection_error_with_the_row_stored(
        repo, make_client, data_store, monkeypatch):
    client_id = make_client()

    class Refusing:
        @staticmethod
        def model_validate(row):
            raise RuntimeError("cannot build the record")

    monkeypatch.setattr(repository_module, "UserModel", Refusing)
    with pytest.raises(DatabaseConnectionException) as info:
        repo.create_user(new_user(client_id))
    assert str(info.value) == "Database connection error: cannot build the record"
    assert stored_count(data_store) == 1


@pytest.mark.parametrize("call", [
    lambda repo: repo.get_user(uuid.uuid4(), uuid.uuid4()),
    lambda repo: repo.get_user_by_identifier(uuid.uuid4(), "ana"),
    lambda repo: repo.create_user(new_user(uuid.uuid4())),
], ids=["get_user", "get_user_by_identifier", "create_user"])
def test_unreachable_database_raises_database_connection_exception(unreachable_data_store, caplog, call):
    repo = SqlAlchemyUserRepository(unreachable_data_store)
    with caplog.at_level(logging.ERROR, logger="root"):
        with pytest.raises(DatabaseConnectionException) as info:
            call(repo)
    cause = info.value.__cause__
    assert isinstance(cause, OperationalError)
    assert info.value.status_code == 503
    assert str(info.value) == f"Database connection error: {cause}"
    record = caplog.records[-1]
    assert record.levelno == logging.ERROR and record.msg == "An error occurred: %s" and record.args == (cause,)


def test_session_errors_before_the_guard_pass_unmapped(repo):
    def broken_registry():
        raise RuntimeError("no session")

    repo.db = broken_registry
    with pytest.raises(RuntimeError, match="no session"):
        repo.get_user(uuid.uuid4(), uuid.uuid4())
