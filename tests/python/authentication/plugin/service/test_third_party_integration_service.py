"""ThirdPartyIntegrationService on a real database: account selection,
encrypted credentials, and the refusals of missing and duplicate accounts."""

from __future__ import annotations

import uuid

import pytest
from cryptography.exceptions import InvalidTag
from sqlalchemy import text

from vemo_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vemo_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vemo_core.authentication.plugin.service import ThirdPartyIntegrationService
from vemo_core.authentication.security.encryption_manager import EncryptionManager
from vemo_core.exception.base import NotFoundException, UserAlreadyExistsException


def account(owner, name: str, auth_string: str = "secret-token", selected: bool = False,
            scopes=("repo",)) -> ThirdPartyIntegrationAuth:
    """The record of account "connector/user_identifier" of the owner."""
    connector, user_identifier = name.split("/")
    return ThirdPartyIntegrationAuth(client_id=owner.client_id, user_id=owner.user_id, connector=connector,
                                     user_identifier=user_identifier, auth_string=auth_string,
                                     auth_scopes=list(scopes), selected=selected)


def selection(service, owner) -> dict[str, bool]:
    """Every stored account of the owner, as "connector/user_identifier" -> selected."""
    return {f"{r.connector}/{r.user_identifier}": r.selected
            for r in service.get_integrations(owner.client_id, owner.user_id)}


def stored_auth_strings(data_store) -> dict[str, str]:
    with data_store.engine.connect() as conn:
        rows = conn.execute(text("SELECT connector, user_identifier, auth_string "
                                 "FROM third_party_integration_auths")).all()
    return {f"{c}/{i}": s for c, i, s in rows}


@pytest.fixture
def repository(data_store):
    return SqlAlchemyThirdPartyIntegrationRepository(data_store)


@pytest.fixture
def service(repository, encryption_env):
    return ThirdPartyIntegrationService(repository)


def run_step(service, owner, step):
    """One step of a selection scenario; a trailing "!" expects NotFoundException."""
    operation, *args = step
    expect_missing = operation.endswith("!")
    operation = operation.rstrip("!")
    c, u = owner

    def call():
        if operation == "create":
            name, requested = args
            created = service.create_integration(account(owner, name, selected=requested))
            return created
        name = args[0]
        if operation == "delete_ids":
            ids = [service.get_integration(c, u, *n.split("/")).id for n in args[0]]
            return service.delete_integrations(ids)
        connector, user_identifier = name.split("/")
        if operation == "delete":
            return service.delete_integration(c, u, connector, user_identifier)
        if operation == "select":
            return service.set_selected_integration(c, u, connector, user_identifier)
        if operation == "update":
            return service.update_integration_auth(account(owner, name), "rotated", ["new"])
        raise AssertionError(operation)

    if expect_missing:
        with pytest.raises(NotFoundException) as info:
            call()
        assert str(info.value) == "Integration not found" and info.value.status_code == 404
    else:
        call()


# Each scenario starts without accounts; accounts are named "connector/user_identifier".
SELECTION_RULES = {
    "the first account is selected, even when asked not to be": (
        [("create", "github/a", False)], {"github/a": True}),
    "a further account is stored unselected, even when asked to be selected": (
        [("create", "github/a", False), ("create", "github/b", True)],
        {"github/a": True, "github/b": False}),
    "with no account selected, the new one is selected": (
        [("create", "github/a", False), ("create", "github/b", False), ("delete_ids", ["github/a"]),
         ("create", "github/c", False)],
        {"github/b": False, "github/c": True}),
    "deleting the selected account selects the one created last": (
        [("create", "github/a", False), ("create", "github/b", False), ("create", "github/c", False),
         ("delete", "github/a")],
        {"github/b": False, "github/c": True}),
    "created last, not created first": (
        [("create", "github/a", False), ("create", "github/b", False), ("create", "github/c", False),
         ("select", "github/b"), ("delete", "github/b")],
        {"github/a": False, "github/c": True}),
    "deleting the only account leaves none": (
        [("create", "github/a", False), ("delete", "github/a")], {}),
    "deleting an unselected account changes no flag": (
        [("create", "github/a", False), ("create", "github/b", False), ("create", "github/c", False),
         ("delete", "github/c")],
        {"github/a": True, "github/b": False}),
    "set-selected moves the selection": (
        [("create", "github/a", False), ("create", "github/b", False), ("select", "github/b")],
        {"github/a": False, "github/b": True}),
    "set-selected of the selected account keeps it selected": (
        [("create", "github/a", False), ("create", "github/b", False), ("select", "github/a")],
        {"github/a": True, "github/b": False}),
    "set-selected with none selected selects only the named account": (
        [("create", "github/a", False), ("create", "github/b", False), ("create", "github/c", False),
         ("delete_ids", ["github/a"]), ("select", "github/c")],
        {"github/b": False, "github/c": True}),
    "an update of the credential keeps the selection": (
        [("create", "github/a", False), ("create", "github/b", False), ("update", "github/b"),
         ("update", "github/a")],
        {"github/a": True, "github/b": False}),
    "delete_integrations of the selected account leaves none selected": (
        [("create", "github/a", False), ("create", "github/b", False), ("create", "github/c", False),
         ("delete_ids", ["github/a", "github/b"])],
        {"github/c": False}),
    "connectors keep their own selection": (
        [("create", "github/a", False), ("create", "gitlab/a", False), ("create", "gitlab/b", True),
         ("select", "gitlab/b"), ("delete", "github/a")],
        {"gitlab/a": False, "gitlab/b": True}),
    "missing accounts are refused and change nothing": (
        [("create", "github/a", False), ("create", "github/b", False), ("delete!", "github/x"),
         ("select!", "github/x"), ("update!", "github/x"), ("select!", "gitlab/a")],
        {"github/a": True, "github/b": False}),
}


@pytest.mark.parametrize("steps, expected", list(SELECTION_RULES.values()), ids=list(SELECTION_RULES))
def test_account_selection(service, make_owner, steps, expected):
    owner = make_owner()
    bystander = make_owner(owner.client_id)  # another user of the same client, never touched
    service.create_integration(account(bystander, "github/a"))
    for step in steps:
        run_step(service, owner, step)
    assert selection(service, owner) == expected
    assert selection(service, bystander) == {"github/a": True}


# The empty text is a connector like any other: it neither matches every
# connector nor leaves another connector's accounts selected or deleted.
EMPTY_CONNECTOR = {
    "deleting an account of the empty connector that is not stored": (
        [("delete!", "/a")], {"github/a": True, "github/b": False}),
    "set-selected of an account of the empty connector that is not stored": (
        [("select!", "/b")], {"github/a": True, "github/b": False}),
    "update of an account of the empty connector that is not stored": (
        [("update!", "/a")], {"github/a": True, "github/b": False}),
    "the first account of the empty connector is selected": (
        [("create", "/a", False)], {"github/a": True, "github/b": False, "/a": True}),
    "a second account of the empty connector is not": (
        [("create", "/a", False), ("create", "/b", True)],
        {"github/a": True, "github/b": False, "/a": True, "/b": False}),
    "deleting the selected account of the empty connector promotes within it": (
        [("create", "/a", False), ("create", "/b", False), ("delete", "/a")],
        {"github/a": True, "github/b": False, "/b": True}),
    "set-selected within the empty connector": (
        [("create", "/a", False), ("create", "/b", False), ("select", "/b")],
        {"github/a": True, "github/b": False, "/a": False, "/b": True}),
}


@pytest.mark.parametrize("steps, expected", list(EMPTY_CONNECTOR.values()), ids=list(EMPTY_CONNECTOR))
def test_the_empty_connector_is_an_ordinary_connector(service, owner, steps, expected):
    for name in ("github/a", "github/b"):
        service.create_integration(account(owner, name))
    for step in steps:
        run_step(service, owner, step)
    assert selection(service, owner) == expected
    c, u = owner
    assert service.has_integration(c, u, "") is any(name.startswith("/") for name in expected)
    assert len(service.get_integrations(c, u)) == len(expected)


def test_update_of_an_account_deleted_between_read_and_write(data_store, encryption_env, owner):
    class DeletedMeanwhile(SqlAlchemyThirdPartyIntegrationRepository):
        """A host's repository; another caller deletes the row just before the write."""

        def update_integration(self, integration):
            self.delete_integration(integration.client_id, integration.user_id, integration.connector,
                                    integration.user_identifier)
            return super().update_integration(integration)

    service = ThirdPartyIntegrationService(DeletedMeanwhile(data_store))
    service.create_integration(account(owner, "github/a"))
    with pytest.raises(NotFoundException) as info:
        service.update_integration_auth(account(owner, "github/a"), "rotated", [])
    assert str(info.value) == ThirdPartyIntegrationService.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE
    assert info.value.status_code == 404


# ---------------------------------------------------------------------- credentials


def test_credentials_are_stored_encrypted_and_read_back_in_plain_text(service, owner, data_store):
    c, u = owner
    mine = account(owner, "github/a", auth_string="gho_plaintext")
    created = service.create_integration(mine)
    assert created.auth_string == "gho_plaintext" and created.id is not None
    # The caller's record keeps the stored form and the decided selection.
    assert mine.auth_string != "gho_plaintext" and mine.selected is True
    manager = EncryptionManager()
    assert manager.decrypt(mine.auth_string) == "gho_plaintext"
    stored = stored_auth_strings(data_store)["github/a"]
    assert stored != "gho_plaintext" and manager.decrypt(stored) == "gho_plaintext"

    assert service.get_integration(c, u, "github", "a").auth_string == "gho_plaintext"
    assert service.get_specific_or_default_integration(c, u, "github").auth_string == "gho_plaintext"
    listed = service.get_integrations(c, u)
    assert [r.auth_string for r in listed] == [stored]


def test_get_integrations_by_connector_decrypts_every_users_accounts(service, make_owner):
    a, b = make_owner(), make_owner()
    service.create_integration(account(a, "github/x", auth_string="token-a"))
    service.create_integration(account(b, "github/y", auth_string="token-b"))
    service.create_integration(account(b, "gitlab/y", auth_string="token-c"))
    found = service.get_integrations_by_connector("github")
    assert sorted(r.auth_string for r in found) == ["token-a", "token-b"]
    assert service.get_integrations_by_connector("slack") == []


def test_empty_credential_stays_empty(service, owner, data_store):
    created = service.create_integration(account(owner, "github/a", auth_string=""))
    assert created.auth_string == "" and stored_auth_strings(data_store)["github/a"] == ""
    assert service.get_integration(*owner, "github", "a").auth_string == ""


def test_a_credential_that_does_not_decrypt_fails_the_reads(service, make_owner, data_store):
    a, b = make_owner(), make_owner()
    service.create_integration(account(a, "github/x"))
    service.create_integration(account(b, "github/y"))
    with data_store.engine.begin() as conn:
        conn.execute(text("UPDATE third_party_integration_auths SET auth_string = :s WHERE user_id = :u"),
                     {"s": EncryptionManager().encrypt("x")[:-4] + "AAAA", "u": b.user_id})
    assert service.get_integration(*a, "github", "x").auth_string == "secret-token"
    with pytest.raises(InvalidTag):
        service.get_integration(*b, "github", "y")
    with pytest.raises(InvalidTag):
        service.get_integrations_by_connector("github")


def test_update_replaces_credential_and_scopes_only(service, owner, data_store):
    service.create_integration(account(owner, "github/a"))
    service.create_integration(account(owner, "github/b"))
    request = account(owner, "github/b", auth_string="ignored", selected=True, scopes=["ignored"])
    before = request.model_copy()
    updated = service.update_integration_auth(request, "rotated-token", ["repo", "user"])
    assert (updated.auth_string, updated.auth_scopes, updated.selected) == ("rotated-token", ["repo", "user"], False)
    assert request == before
    stored = stored_auth_strings(data_store)["github/b"]
    assert stored != "rotated-token" and EncryptionManager().decrypt(stored) == "rotated-token"
    assert service.get_integration(*owner, "github", "b").auth_scopes == ["repo", "user"]


def test_a_duplicate_account_is_refused(service, owner, data_store):
    service.create_integration(account(owner, "github/a"))
    again = account(owner, "github/a", auth_string="other")
    before = again.model_copy()
    with pytest.raises(UserAlreadyExistsException) as info:
        service.create_integration(again)
    assert str(info.value) == "User already exists." and info.value.status_code == 409
    assert again == before
    assert list(stored_auth_strings(data_store)) == ["github/a"]


def test_one_account_name_under_two_connectors_is_selected_in_both(service, owner):
    service.create_integration(account(owner, "github/ana"))
    service.create_integration(account(owner, "gitlab/ana"))
    assert selection(service, owner) == {"github/ana": True, "gitlab/ana": True}


def test_specific_or_default(service, owner):
    c, u = owner
    service.create_integration(account(owner, "github/a", auth_string="token-a"))
    service.create_integration(account(owner, "github/b", auth_string="token-b"))
    assert service.get_specific_or_default_integration(c, u, "github").user_identifier == "a"
    assert service.get_specific_or_default_integration(c, u, "github", "b").auth_string == "token-b"
    assert service.get_specific_or_default_integration(c, u, "github", "missing") is None
    assert service.get_specific_or_default_integration(c, u, "github", "") is None
    service.create_integration(account(owner, "github/", auth_string="token-empty"))
    assert service.get_specific_or_default_integration(c, u, "github", "").auth_string == "token-empty"
    service.delete_integrations([service.get_integration(c, u, "github", "a").id])
    assert service.get_specific_or_default_integration(c, u, "github") is None
    assert service.get_integration(c, u, "github", "missing") is None
    assert service.has_integration(c, u, "github") is True and service.has_integration(c, u, "slack") is False


def test_construction_needs_the_encryption_settings(run_python):
    result = run_python(
        "from vemo_core.authentication.plugin.service import ThirdPartyIntegrationService\n"
        "try:\n"
        "    ThirdPartyIntegrationService(None)\n"
        "except ValueError as e:\n"
        "    print('refused:', e)\n",
        env={"VEMO_AUTH_ENCRYPTION_PASSWORD": None, "VEMO_AUTH_ENCRYPTION_SALT": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "refused: VEMO_AUTH_ENCRYPTION_PASSWORD and VEMO_AUTH_ENCRYPTION_SALT are required")


def test_service_shape(service, repository):
    assert vars(service) == {"third_party_integration_repository": repository,
                             "encryption_manager": EncryptionManager()}
    import vemo_core.authentication.plugin.service as package

    assert package.__all__ == ["ThirdPartyIntegrationService"]
