"""SqlAlchemyClientRepository on a real PostgreSQL database: stored and read-back
clients, active-only reads, and database failures logged and translated."""

from __future__ import annotations

import logging
import threading
import uuid

import pytest
from sqlalchemy import text
from sqlalchemy.exc import DataError, IntegrityError, OperationalError

from vemo_core.authentication.client.repository.base_repository import BaseRepository
from vemo_core.authentication.client.repository.models import ClientBasic, ClientModel
from vemo_core.authentication.client.repository.sqlalchemy import repository as repository_module
from vemo_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vemo_core.exception import DatabaseConnectionException


def new_client(name="alpha", secret=None, can_get_integrations=False, client_id=None):
    return ClientBasic(id=client_id or uuid.uuid4(), name=name,
                       secret=secret or f"secret-{uuid.uuid4().hex}",
                       can_get_integrations=can_get_integrations)


def stored_rows(data_store):
    with data_store.engine.connect() as conn:
        return conn.execute(text("SELECT id, name, secret, is_active, can_get_integrations "
                                 "FROM clients ORDER BY name")).all()


def deactivate(repository, model):
    return repository.update_client(model.model_copy(update={"is_active": False}))


def test_class_and_module_shape(data_store):
    assert issubclass(SqlAlchemyClientRepository, BaseRepository)
    assert SqlAlchemyClientRepository.__doc__ == "SQLAlchemy client repository."
    repo = SqlAlchemyClientRepository(data_store)
    assert repo.db is data_store.db and vars(repo) == {"db": data_store.db}
    for name in ("logging", "DataError", "IntegrityError", "DatabaseConnectionException", "DBClient",
                 "ERROR_LOG_MESSAGE", "DB_CONNECTION_ERROR_MESSAGE", "ENTITY_NOT_FOUND"):
        assert hasattr(repository_module, name)


def test_create_returns_the_stored_active_client(client_repository, data_store):
    client = new_client(can_get_integrations=True)
    stored = client_repository.create_client(client)
    assert type(stored) is ClientModel
    assert (stored.id, stored.name, stored.secret) == (client.id, client.name, client.secret)
    assert stored.is_active is True and stored.can_get_integrations is True
    assert stored.created_at is not None and stored.created_at.tzinfo is None
    assert stored_rows(data_store) == [(client.id, "alpha", client.secret, True, True)]


@pytest.mark.parametrize("clash", ["id", "name", "secret"])
def test_create_duplicate_is_refused_and_logged_without_bound_values(client_repository, data_store,
                                                                     caplog, clash):
    first = client_repository.create_client(new_client("first", secret="first-secret"))
    values = dict(id=uuid.uuid4(), name="second", secret="second-secret")
    values[clash] = getattr(first, clash)
    caplog.set_level(logging.WARNING)
    with pytest.raises(ValueError) as info:
        client_repository.create_client(ClientBasic(**values))
    assert type(info.value) is ValueError
    assert str(info.value) == "Client already exists or invalid data."
    assert isinstance(info.value.__cause__, IntegrityError)
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.name == "root"
    assert record.getMessage().startswith("Client creation constraint or data error: ")
    # The statement's bound values (the new client's secret among them) are not
    # in the log line nor in the exception's cause.
    assert "[SQL parameters hidden" in record.getMessage()
    assert "second-secret" not in record.getMessage()
    assert "second-secret" not in str(info.value.__cause__)
    assert len(stored_rows(data_store)) == 1


def test_get_by_id_returns_active_clients_only(client_repository, caplog):
    active = client_repository.create_client(new_client("active"))
    inactive = client_repository.create_client(new_client("inactive"))
    deactivate(client_repository, inactive)
    caplog.set_level(logging.DEBUG)
    assert client_repository.get_client_by_id(active.id) == active
    assert client_repository.get_client_by_id(inactive.id) is None
    assert client_repository.get_client_by_id(uuid.uuid4()) is None
    assert caplog.records == []


def test_get_by_id_with_an_id_of_the_wrong_form(client_repository, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(ValueError, match=r"^Invalid client query parameters\.$") as info:
        client_repository.get_client_by_id("not-a-uuid")
    assert isinstance(info.value.__cause__, DataError)
    [record] = caplog.records
    assert record.getMessage().startswith("Invalid data format for client query: ")


def test_list_leaves_inactive_clients_out(client_repository):
    assert client_repository.get_client_list() == []
    a = client_repository.create_client(new_client("a"))
    b = client_repository.create_client(new_client("b"))
    deactivate(client_repository, client_repository.create_client(new_client("c")))
    listed = client_repository.get_client_list()
    assert all(type(m) is ClientModel for m in listed)
    assert sorted(listed, key=lambda m: m.name) == [a, b]


def test_update_writes_name_and_flags_but_never_the_secret(client_repository, data_store):
    stored = client_repository.create_client(new_client("old"))
    changed = stored.model_copy(update={"name": "new", "can_get_integrations": True,
                                        "secret": "another", "created_at": None})
    updated = client_repository.update_client(changed)
    assert (updated.name, updated.can_get_integrations, updated.secret) == ("new", True, stored.secret)
    assert updated.created_at == stored.created_at
    assert stored_rows(data_store) == [(stored.id, "new", stored.secret, True, True)]


def test_update_finds_inactive_clients(client_repository):
    stored = client_repository.create_client(new_client())
    assert deactivate(client_repository, stored).is_active is False
    revived = client_repository.update_client(stored)
    assert revived.is_active is True


def test_update_of_unknown_client_raises_not_found_without_logging(client_repository, caplog):
    caplog.set_level(logging.DEBUG)
    ghost = ClientModel(id=uuid.uuid4(), name="ghost", secret="s", is_active=True)
    with pytest.raises(ValueError) as info:
        client_repository.update_client(ghost)
    assert str(info.value) == "Client not found."
    assert info.value.__cause__ is None
    assert caplog.records == []


def test_update_to_a_taken_name_is_refused_and_nothing_changes(client_repository, data_store, caplog):
    taken = client_repository.create_client(new_client("taken"))
    mine = client_repository.create_client(new_client("mine"))
    caplog.set_level(logging.WARNING)
    with pytest.raises(ValueError) as info:
        client_repository.update_client(mine.model_copy(update={"name": "taken",
                                                                "can_get_integrations": True}))
    assert str(info.value) == "Client update failed due to constraint or data error."
    assert isinstance(info.value.__cause__, IntegrityError)
    [record] = caplog.records
    assert record.getMessage().startswith("Client update constraint or data error: ")
    assert client_repository.get_client_by_id(mine.id) == mine
    assert client_repository.get_client_by_id(taken.id) == taken


@pytest.mark.parametrize(
    "call",
    [
        lambda r: r.create_client(new_client()),
        lambda r: r.get_client_by_id(uuid.uuid4()),
        lambda r: r.get_client_list(),
        lambda r: r.update_client(ClientModel(id=uuid.uuid4(), name="n", secret="s", is_active=True)),
    ],
    ids=["create_client", "get_client_by_id", "get_client_list", "update_client"],
)
def test_unreachable_database(unreachable_data_store, caplog, call):
    repo = SqlAlchemyClientRepository(unreachable_data_store)
    caplog.set_level(logging.WARNING)
    with pytest.raises(DatabaseConnectionException) as info:
        call(repo)
    assert str(info.value).startswith("Database connection error: ")
    assert info.value.status_code == 503
    assert isinstance(info.value.__cause__, OperationalError)
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.getMessage().startswith("An error occurred: ")


def test_list_turns_a_data_error_into_a_connection_exception(client_repository, monkeypatch):
    # The list has no clause for data errors: every failure is a connection failure.
    def failing_query(*args, **kwargs):
        raise DataError("SELECT", {}, Exception("bad data"))

    monkeypatch.setattr(type(client_repository.db()), "query", failing_query)
    with pytest.raises(DatabaseConnectionException) as info:
        client_repository.get_client_list()
    assert isinstance(info.value.__cause__, DataError)


def test_a_failed_create_leaves_the_thread_session_usable(client_repository):
    first = client_repository.create_client(new_client("one"))
    with pytest.raises(ValueError):
        client_repository.create_client(new_client("one"))
    second = client_repository.create_client(new_client("two"))
    assert {m.id for m in client_repository.get_client_list()} == {first.id, second.id}


def test_threads_use_their_own_sessions(client_repository):
    created = [client_repository.create_client(new_client(f"c{i}")) for i in range(4)]
    results, errors = {}, []

    def read(model):
        try:
            for _ in range(10):
                results[model.id] = client_repository.get_client_by_id(model.id)
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=read, args=(m,)) for m in created]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == {m.id: m for m in created}
