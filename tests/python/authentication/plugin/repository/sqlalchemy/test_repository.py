"""SqlAlchemyThirdPartyIntegrationRepository on a real database: values stored
and returned as given, the connector compared whenever one is given, and the
mapping of database failures."""

from __future__ import annotations

import logging
import uuid

import pytest
from sqlalchemy import text
from sqlalchemy.exc import DataError, IntegrityError, OperationalError

from vemo_core.authentication.plugin.repository.base_repository import BaseRepository
from vemo_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vemo_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vemo_core.exception import DatabaseConnectionException


def record(owner, connector="github", user_identifier="ana", **changes) -> ThirdPartyIntegrationAuth:
    client_id, user_id = owner
    values = dict(client_id=client_id, user_id=user_id, connector=connector,
                  user_identifier=user_identifier, auth_string="stored-form", auth_scopes=["repo"],
                  selected=False)
    values.update(changes)
    return ThirdPartyIntegrationAuth(**values)


def row_count(data_store) -> int:
    with data_store.engine.connect() as conn:
        return conn.execute(text("SELECT count(*) FROM third_party_integration_auths")).scalar_one()


@pytest.fixture
def repo(data_store):
    return SqlAlchemyThirdPartyIntegrationRepository(data_store)


def test_class_and_constructor(data_store):
    assert issubclass(SqlAlchemyThirdPartyIntegrationRepository, BaseRepository)
    assert not SqlAlchemyThirdPartyIntegrationRepository.__abstractmethods__
    repo = SqlAlchemyThirdPartyIntegrationRepository(data_store=data_store)
    assert vars(repo) == {"db": data_store.db}


def test_create_stores_values_as_given_under_a_fresh_id(repo, owner):
    given_id = uuid.uuid4()
    created = repo.create_integration(record(owner, id=given_id, selected=True, auth_scopes=[]))
    assert created.id != given_id and created.id.version == 4
    assert created.model_dump(exclude={"id"}) == record(owner, selected=True, auth_scopes=[]).model_dump(exclude={"id"})
    assert repo.get_integration(owner.client_id, owner.user_id, "github", "ana") == created


def test_lookups(repo, make_owner):
    owner = make_owner()
    first = repo.create_integration(record(owner, user_identifier="first"))
    selected = repo.create_integration(record(owner, user_identifier="second", selected=True))
    last = repo.create_integration(record(owner, user_identifier="third"))
    other = repo.create_integration(record(owner, connector="gitlab", user_identifier="first"))
    c, u = owner
    assert repo.has_integration(c, u, "github") is True
    assert repo.has_integration(c, u, "slack") is False
    assert repo.get_integration(c, u, "github", "first") == first
    assert repo.get_integration(c, u, "github", "missing") is None
    assert repo.get_selected_integration(c, u, "github") == selected
    assert repo.get_selected_integration(c, u, "gitlab") is None
    assert repo.get_latest_created_integration(c, u, "github") == last
    assert repo.get_latest_created_integration(c, u, "slack") is None
    assert sorted(r.user_identifier for r in repo.get_integrations(c, u, "github")) == ["first", "second", "third"]
    assert {r.id for r in repo.get_integrations(c, u)} == {first.id, selected.id, last.id, other.id}
    assert repo.get_integrations(c, u, "slack") == []
    stranger = make_owner()
    assert repo.get_integrations(*stranger) == [] and repo.has_integration(*stranger, "github") is False
    assert repo.get_integration(stranger.client_id, u, "github", "first") is None


def test_the_empty_connector_is_an_ordinary_connector(repo, owner):
    c, u = owner
    github = repo.create_integration(record(owner, selected=True))
    assert repo.has_integration(c, u, "") is False
    assert repo.get_integration(c, u, "", "ana") is None
    assert repo.get_selected_integration(c, u, "") is None
    assert repo.get_latest_created_integration(c, u, "") is None
    assert repo.get_integrations(c, u, "") == []
    unnamed = repo.create_integration(record(owner, connector=""))
    assert repo.has_integration(c, u, "") is True
    assert repo.get_integration(c, u, "", "ana") == unnamed
    assert repo.get_latest_created_integration(c, u, "") == unnamed
    assert repo.get_integrations(c, u, "") == [unnamed]
    assert repo.get_integrations_by_connector("") == [unnamed]
    assert {r.id for r in repo.get_integrations(c, u, None)} == {github.id, unnamed.id}
    repo.delete_integration(c, u, "", "ana")
    assert repo.get_integrations(c, u) == [github]


def test_get_integrations_by_connector_spans_clients_and_users(repo, make_owner):
    a, b = make_owner(), make_owner()
    ours = {repo.create_integration(record(a)).id, repo.create_integration(record(b)).id}
    repo.create_integration(record(a, connector="gitlab"))
    assert {r.id for r in repo.get_integrations_by_connector("github")} == ours
    assert repo.get_integrations_by_connector("slack") == []


def test_update_writes_credential_scopes_and_selection_only(repo, make_owner):
    owner, stranger = make_owner(), make_owner()
    created = repo.create_integration(record(owner))
    change = record(stranger, connector="other", user_identifier="other", id=created.id,
                    auth_string="new-form", auth_scopes=["a", "b"], selected=True)
    updated = repo.update_integration(change)
    assert updated == created.model_copy(update={"auth_string": "new-form", "auth_scopes": ["a", "b"],
                                                 "selected": True})
    assert repo.get_integration(*owner, "github", "ana") == updated


@pytest.mark.parametrize("record_id", [None, "unknown"])
def test_update_of_a_missing_row_returns_none(repo, owner, data_store, record_id):
    created = repo.create_integration(record(owner))
    change = record(owner, id=uuid.uuid4() if record_id else None, auth_string="changed")
    assert repo.update_integration(change) is None
    assert repo.get_integration(*owner, "github", "ana") == created


def test_deletions(repo, owner, data_store):
    c, u = owner
    keep = repo.create_integration(record(owner, user_identifier="keep"))
    repo.create_integration(record(owner, user_identifier="gone"))
    assert repo.delete_integration(c, u, "github", "gone") is None
    assert repo.delete_integration(c, u, "github", "never-stored") is None
    assert repo.get_integrations(c, u) == [keep]
    ids = [repo.create_integration(record(owner, user_identifier=f"n{i}")).id for i in range(3)]
    assert repo.delete_integrations([ids[0], ids[2], uuid.uuid4()]) is None
    assert {r.user_identifier for r in repo.get_integrations(c, u)} == {"keep", "n1"}


@pytest.mark.parametrize("ids", [[], None])
def test_delete_integrations_with_nothing_takes_no_session(repo, ids):
    def no_session():
        raise AssertionError("a session was taken")

    repo.db = no_session
    assert repo.delete_integrations(ids) is None


@pytest.mark.parametrize("case", ["duplicate account", "unknown user"])
def test_refused_creation(repo, owner, data_store, caplog, case):
    repo.create_integration(record(owner))
    bad = record(owner) if case == "duplicate account" else record(owner, user_id=uuid.uuid4())
    with caplog.at_level(logging.WARNING, logger="root"):
        with pytest.raises(ValueError) as info:
            repo.create_integration(bad)
    assert str(info.value) == "Integration already exists or invalid data."
    assert isinstance(info.value.__cause__, IntegrityError)
    warning = caplog.records[-1]
    assert warning.msg == "%s constraint or data error: %s" and warning.args[0] == "Integration creation"
    assert row_count(data_store) == 1


@pytest.mark.parametrize("operation, message, log_template, word", [
    (lambda repo, o: repo.get_integration(o.client_id, o.user_id, "git\x00hub", "ana"),
     "Invalid integration query parameters.", "Invalid data format for %s query: %s", "integration"),
    (lambda repo, o: repo.get_integrations_by_connector("\x00"),
     "Invalid integration query parameters.", "Invalid data format for %s query: %s", "integration"),
    (lambda repo, o: repo.delete_integration(o.client_id, o.user_id, "\x00", "ana"),
     "Invalid integration deletion parameters.", "Invalid data format for %s deletion: %s", "integration"),
    (lambda repo, o: repo.update_integration(
        repo.get_integration(o.client_id, o.user_id, "github", "ana").model_copy(update={"auth_string": "\x00"})),
     "Integration update failed due to constraint or data error.", "%s constraint or data error: %s",
     "Integration update"),
    (lambda repo, o: repo.create_integration(record(o, auth_string="\x00")),
     "Integration already exists or invalid data.", "%s constraint or data error: %s", "Integration creation"),
], ids=["query", "by connector", "deletion", "update", "creation"])
def test_malformed_data_raises_value_error(repo, owner, caplog, operation, message, log_template, word):
    repo.create_integration(record(owner))
    with caplog.at_level(logging.WARNING, logger="root"):
        with pytest.raises(ValueError) as info:
            operation(repo, owner)
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, DataError)
    warning = caplog.records[-1]
    assert warning.levelno == logging.WARNING and warning.msg == log_template
    assert warning.args == (word, info.value.__cause__)


UNREACHABLE_CALLS = {
    "has_integration": lambda r, c, u: r.has_integration(c, u, "github"),
    "get_integration": lambda r, c, u: r.get_integration(c, u, "github", "ana"),
    "get_selected_integration": lambda r, c, u: r.get_selected_integration(c, u, "github"),
    "get_latest_created_integration": lambda r, c, u: r.get_latest_created_integration(c, u, "github"),
    "get_integrations": lambda r, c, u: r.get_integrations(c, u),
    "create_integration": lambda r, c, u: r.create_integration(record((c, u))),
    "update_integration": lambda r, c, u: r.update_integration(record((c, u), id=uuid.uuid4())),
    "delete_integration": lambda r, c, u: r.delete_integration(c, u, "github", "ana"),
    "get_integrations_by_connector": lambda r, c, u: r.get_integrations_by_connector("github"),
    "delete_integrations": lambda r, c, u: r.delete_integrations([uuid.uuid4()]),
}


@pytest.mark.parametrize("name", list(UNREACHABLE_CALLS))
def test_unreachable_database(unreachable_data_store, caplog, name):
    repo = SqlAlchemyThirdPartyIntegrationRepository(unreachable_data_store)
    with caplog.at_level(logging.ERROR, logger="root"):
        with pytest.raises(DatabaseConnectionException) as info:
            UNREACHABLE_CALLS[name](repo, uuid.uuid4(), uuid.uuid4())
    cause = info.value.__cause__
    assert isinstance(cause, OperationalError) and info.value.status_code == 503
    assert str(info.value) == f"Database connection error: {cause}"
    assert caplog.records[-1].msg == "An error occurred: %s" and caplog.records[-1].args == (cause,)
