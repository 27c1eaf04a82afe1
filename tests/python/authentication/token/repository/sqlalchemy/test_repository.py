"""Token rows through the session frame: every row addressed by all three ids, errors
mapped to ValueError / DatabaseConnectionException, and no update ever clears a
revocation."""

from __future__ import annotations

import inspect
import logging
import uuid

import pytest
from sqlalchemy.exc import DataError, IntegrityError, OperationalError

from vemo_core.authentication import constants
from vemo_core.authentication.token.repository.base_repository import BaseRepository
from vemo_core.authentication.token.repository.models import Token
from vemo_core.authentication.token.repository.sqlalchemy import repository as module
from vemo_core.authentication.token.repository.sqlalchemy.repository import (
    SqlAlchemyTokenRepository)
from vemo_core.exception import DatabaseConnectionException

from ...conftest import sql

INT32_MAX = 2**31 - 1


@pytest.fixture
def stored(repository, user):
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=user.client_id, is_revoked=False,
                  expires_at=1_900_000_000)
    repository.create_token(token)
    return token


def ids(token):
    return token.client_id, token.user_id, token.id


def row(store, token_id):
    rows = sql(store, "SELECT is_revoked, expires_at FROM tokens WHERE id = :id", id=token_id)
    return tuple(rows[0]) if rows else None


def test_module_surface():
    assert module.__all__ == ["SqlAlchemyTokenRepository"]
    assert module.__doc__
    for name in ("ERROR_LOG_MESSAGE", "INVALID_DATA_FORMAT_QUERY", "CONSTRAINT_OR_DATA_ERROR",
                 "DB_CONNECTION_ERROR_MESSAGE", "INVALID_QUERY_PARAMETERS",
                 "INVALID_REVOCATION_PARAMETERS", "ALREADY_EXISTS_OR_INVALID_DATA",
                 "UPDATE_CONSTRAINT_OR_DATA_ERROR"):
        assert getattr(module, name) == getattr(constants, name)
    assert module.DataError is DataError and module.IntegrityError is IntegrityError
    assert module.logging is logging and module.UUID is uuid.UUID
    assert module.Token is Token and module.BaseRepository is BaseRepository
    assert module.DatabaseConnectionException is DatabaseConnectionException
    assert SqlAlchemyTokenRepository.__bases__ == (BaseRepository,)
    assert SqlAlchemyTokenRepository.__doc__ == "SQLAlchemy token repository."
    assert list(inspect.signature(SqlAlchemyTokenRepository).parameters) == ["data_store"]


def test_keeps_only_the_registry_it_was_built_with(store, auth_database_url):
    from vemo_core.authentication.database import SQLAlchemySQLDataStore

    repo = SqlAlchemyTokenRepository(store)
    assert vars(repo) == {"db": store.db}
    later = SQLAlchemySQLDataStore(auth_database_url)
    try:
        assert repo.db is store.db and later.db is not store.db
    finally:
        later.engine.dispose()


def test_create_then_get_returns_the_stored_state(repository, stored, store):
    got = repository.get_token(*ids(stored))
    assert type(got) is Token and got == stored
    assert row(store, stored.id) == (False, 1_900_000_000)


@pytest.mark.parametrize("revoked, expires_at", [(True, 1_900_000_000), (False, 1), (True, None)])
def test_get_returns_revoked_expired_and_unexpiring_rows_as_stored(repository, stored, store,
                                                                 revoked, expires_at):
    sql(store, "UPDATE tokens SET is_revoked = :r, expires_at = :e WHERE id = :id",
        r=revoked, e=expires_at, id=stored.id)
    got = repository.get_token(*ids(stored))
    assert (got.is_revoked, got.expires_at) == (revoked, expires_at)


def test_create_stores_false_and_null_whatever_the_model_says(repository, user, store):
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=user.client_id, is_revoked=True,
                  expires_at=None)
    assert repository.create_token(token) is None
    assert row(store, token.id) == (False, None)
    assert repository.get_token(*ids(token)).expires_at is None


@pytest.mark.parametrize("which", ["client", "user"])
def test_other_client_or_user_matches_nothing(repository, stored, store, make_client, make_user,
                                              which):
    other_client = make_client().id
    other = (other_client, stored.user_id, stored.id) if which == "client" else (
        stored.client_id, make_user(stored.client_id).id, stored.id)
    assert repository.get_token(*other) is None
    assert repository.revoke_token(*other) is False
    moved = stored.model_copy(update={"client_id": other[0], "user_id": other[1],
                                      "expires_at": 5})
    assert repository.update_token(moved) is False
    assert row(store, stored.id) == (False, 1_900_000_000)


def test_revoke_marks_and_repeats(repository, stored, store):
    assert repository.revoke_token(*ids(stored)) is True
    assert row(store, stored.id) == (True, 1_900_000_000)
    assert repository.revoke_token(*ids(stored)) is True
    assert row(store, stored.id) == (True, 1_900_000_000)
    assert repository.revoke_token(stored.client_id, stored.user_id, uuid.uuid4()) is False


def test_update_writes_the_expiry_only(repository, stored, store):
    stored.expires_at = 1_950_000_000
    stored.is_revoked = True  # carried by the model, never written by an update
    assert repository.update_token(stored) is True
    assert row(store, stored.id) == (False, 1_950_000_000)
    assert repository.update_token(stored) is True  # same values still count as matched
    stored.expires_at = None
    assert repository.update_token(stored) is True
    assert row(store, stored.id) == (False, None)


def test_update_never_clears_a_revocation(repository, stored, store):
    repository.revoke_token(*ids(stored))
    renewed = stored.model_copy(update={"expires_at": 1_999_999_999, "is_revoked": False})
    assert repository.update_token(renewed) is False
    assert row(store, stored.id) == (True, 1_900_000_000)


def test_duplicate_or_dangling_create_is_a_value_error(repository, stored, store, caplog):
    cases = [stored.model_copy(update={"expires_at": 7}),                   # same id
             Token(id=uuid.uuid4(), user_id=uuid.uuid4(), client_id=stored.client_id,
                   is_revoked=False),                                         # no such user
             Token(id=uuid.uuid4(), user_id=stored.user_id, client_id=uuid.uuid4(),
                   is_revoked=False)]                                         # no such client
    for token in cases:
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            with pytest.raises(ValueError) as err:
                repository.create_token(token)
        assert str(err.value) == "Token already exists or invalid data."
        assert isinstance(err.value.__cause__, IntegrityError)
        [record] = caplog.records
        assert record.levelno == logging.WARNING and record.name == "root"
        assert record.msg == "%s constraint or data error: %s"
        assert record.args[0] == "Token creation" and record.args[1] is err.value.__cause__
    assert row(store, stored.id) == (False, 1_900_000_000)
    assert sql(store, "SELECT count(*) FROM tokens")[0][0] == 1


def test_expiry_out_of_the_column_range_is_a_data_error(repository, user, stored, caplog):
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=user.client_id, is_revoked=False,
                  expires_at=INT32_MAX + 1)
    with pytest.raises(ValueError, match=r"^Token already exists or invalid data\.$") as err:
        repository.create_token(token)
    assert isinstance(err.value.__cause__, DataError)
    caplog.clear()
    stored.expires_at = INT32_MAX + 1
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError) as err:
            repository.update_token(stored)
    assert str(err.value) == "Token update failed due to constraint or data error."
    assert isinstance(err.value.__cause__, DataError)
    assert caplog.records[0].args[0] == "Token update"


@pytest.mark.parametrize("operation, word, message", [
    ("get_token", "token", "Invalid token query parameters."),
    ("revoke_token", "token revocation", "Invalid token revocation parameters."),
])
def test_data_errors_of_reads(repository, stored, caplog, operation, word, message):
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError) as err:
            getattr(repository, operation)("not-a-uuid", stored.user_id, stored.id)
    assert str(err.value) == message and isinstance(err.value.__cause__, DataError)
    [record] = caplog.records
    assert record.msg == "Invalid data format for %s query: %s" and record.args[0] == word


@pytest.fixture
def unreachable_repository(unreachable_data_store):
    return SqlAlchemyTokenRepository(unreachable_data_store)


@pytest.mark.parametrize("operation", ["get_token", "create_token", "revoke_token",
                                       "update_token"])
def test_unreachable_database(unreachable_repository, stored, caplog, operation):
    args = (stored,) if operation in ("create_token", "update_token") else ids(stored)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(DatabaseConnectionException) as err:
            getattr(unreachable_repository, operation)(*args)
    cause = err.value.__cause__
    assert isinstance(cause, OperationalError)
    assert str(err.value) == f"Database connection error: {cause}"
    assert err.value.status_code == 503
    [record] = caplog.records
    assert record.levelno == logging.ERROR and record.msg == "An error occurred: %s"
    assert record.args == (cause,)


def test_a_row_that_does_not_fit_the_model_is_a_connection_error(repository, stored, store):
    sql(store, "UPDATE tokens SET is_revoked = NULL WHERE id = :id", id=stored.id)
    with pytest.raises(DatabaseConnectionException) as err:
        repository.get_token(*ids(stored))
    assert type(err.value.__cause__).__name__ == "ValidationError"


def test_sessions_are_closed_after_every_call(repository, stored):
    session = repository.db()
    repository.get_token(*ids(stored))
    assert not session.in_transaction()
    with pytest.raises(ValueError):
        repository.get_token("not-a-uuid", stored.user_id, stored.id)
    assert not session.in_transaction() and len(session.identity_map) == 0
    with pytest.raises(ValueError):
        repository.create_token(stored)
    assert not session.in_transaction()
    assert repository.revoke_token(*ids(stored)) is True  # the next call works on a clean session
