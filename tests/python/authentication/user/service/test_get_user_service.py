"""GetUserService: a client's users by id or identifier, and with their integrations."""

from __future__ import annotations

import inspect
import uuid

import pytest

from vemo_core.authentication.client.service.client_aware_service import ClientAwareService
from vemo_core.authentication.plugin.repository.models import (
    ThirdPartyIntegrationAuth,
    ThirdPartyIntegrationAuthBasic,
)
from vemo_core.authentication.plugin.service.third_party_integration_service import (
    ThirdPartyIntegrationService,
)
from vemo_core.authentication.user.repository.base_repository import BaseRepository
from vemo_core.authentication.user.repository.models import UserComplete, UserModel
from vemo_core.authentication.user.service.get_user_service import GetUserService
from vemo_core.exception import InvalidClientException


@pytest.fixture
def ana(stack, api_key):
    return stack.create_user.create_user(api_key, "ana")


def add_integration(stack, user, connector: str, account: str, secret: str = "connector-token"):
    return stack.integrations.create_integration(ThirdPartyIntegrationAuth(
        client_id=user.client_id, user_id=user.id, connector=connector, user_identifier=account,
        auth_string=secret, auth_scopes=["read", "write"]))


class Recorder:
    """Wraps a collaborator and records the names of the methods called on it."""

    def __init__(self, inner, log):
        self._inner, self._log = inner, log

    def __getattr__(self, name):
        attribute = getattr(self._inner, name)
        if not callable(attribute):
            return attribute

        def call(*args, **kwargs):
            self._log.append(name)
            return attribute(*args, **kwargs)

        return call


# ---------------------------------------------------------------------------- the class


def test_class_shape():
    assert GetUserService.__bases__ == (object,)
    init = inspect.signature(GetUserService.__init__)
    assert list(init.parameters) == [
        "self", "user_repository", "client_aware_service", "third_party_integration_service"]
    assert [p.annotation for p in list(init.parameters.values())[1:]] == [
        BaseRepository, ClientAwareService, ThirdPartyIntegrationService]
    expected = {
        "get_user": (["self", "api_key", "user_id"], [str, uuid.UUID], UserModel),
        "get_user_by_client_id": (["self", "client_id", "user_id"], [uuid.UUID, uuid.UUID], UserModel),
        "get_user_by_identifier": (["self", "api_key", "identifier"], [str, str], UserModel),
        "get_user_complete": (["self", "api_key", "user_id"], [str, uuid.UUID], UserComplete),
    }
    for name, (params, annotations, result) in expected.items():
        signature = inspect.signature(getattr(GetUserService, name))
        assert list(signature.parameters) == params, name
        assert [p.annotation for p in list(signature.parameters.values())[1:]] == annotations, name
        assert signature.return_annotation is result, name


def test_constructor_stores_its_arguments_only():
    a, b, c = object(), object(), object()
    service = GetUserService(a, b, c)
    assert vars(service) == {"user_repository": a, "client_aware_service": b,
                             "third_party_integration_service": c}


# ---------------------------------------------------------------------------- lookups


def test_get_user_returns_the_stored_hash(stack, api_key, ana):
    found = stack.get_user.get_user(api_key, ana.id)
    assert type(found) is UserModel
    assert (found.id, found.identifier, found.client_id, found.is_active) == (
        ana.id, "ana", ana.client_id, True)
    assert found.secret.startswith("$argon2id$")
    assert found.secret != ana.secret


def test_lookups_are_filtered_by_the_calling_client(stack, api_key, other_api_key, ana):
    assert stack.get_user.get_user(other_api_key, ana.id) is None
    assert stack.get_user.get_user(api_key, uuid.uuid4()) is None
    assert stack.get_user.get_user_by_identifier(other_api_key, "ana") is None
    assert stack.get_user.get_user_complete(other_api_key, ana.id) is None


@pytest.mark.parametrize("identifier, found", [
    ("ana", True), ("Ana", False), ("ANA", False), (" ana", False), ("an", False), ("bob", False),
])
def test_get_user_by_identifier_compares_exactly(stack, api_key, ana, identifier, found):
    result = stack.get_user.get_user_by_identifier(api_key, identifier)
    if found:
        assert result.id == ana.id and result.secret.startswith("$argon2id$")
    else:
        assert result is None


def test_get_user_by_client_id_checks_no_key(stack, ana):
    assert stack.get_user.get_user_by_client_id(ana.client_id, ana.id).id == ana.id
    assert stack.get_user.get_user_by_client_id(uuid.uuid4(), ana.id) is None


@pytest.mark.parametrize("method", ["get_user", "get_user_by_identifier", "get_user_complete"])
def test_invalid_api_key_fails_before_any_user_lookup(stack, api_key, ana, method):
    log: list = []
    service = GetUserService(Recorder(stack.user_repository, log), stack.client_aware,
                             Recorder(stack.integrations, log))
    argument = "ana" if method == "get_user_by_identifier" else ana.id
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
        getattr(service, method)(api_key[:-2] + "xx", argument)
    assert log == []


def test_how_each_lookup_resolves_the_client(stack, api_key, ana):
    log: list = []
    service = GetUserService(stack.user_repository, Recorder(stack.client_aware, log),
                             stack.integrations)
    service.get_user(api_key, ana.id)
    service.get_user_by_identifier(api_key, "ana")
    service.get_user_complete(api_key, ana.id)
    assert log == ["get_client_by_api_key", "get_client_by_api_key", "get_client_id_by_api_key"]


def test_get_user_and_get_user_complete_go_through_the_instance(stack, api_key, ana):
    calls = []

    class Audited(GetUserService):
        def get_user_by_client_id(self, client_id, user_id):
            calls.append((client_id, user_id))
            return super().get_user_by_client_id(client_id, user_id)

    service = Audited(stack.user_repository, stack.client_aware, stack.integrations)
    assert service.get_user(api_key, ana.id).id == ana.id
    assert service.get_user_complete(api_key, ana.id).id == ana.id
    assert calls == [(ana.client_id, ana.id)] * 2


# ------------------------------------------------------------------------ with integrations


def test_user_without_integrations(stack, api_key, ana):
    complete = stack.get_user.get_user_complete(api_key, ana.id)
    assert type(complete) is UserComplete
    assert complete.integrations == []
    assert complete.model_dump() == {
        "id": ana.id, "identifier": "ana", "secret_preview": ana.secret_preview,
        "is_active": True, "client_id": ana.client_id, "integrations": []}


def test_every_account_is_listed_with_only_its_public_fields(stack, api_key, ana):
    first = add_integration(stack, ana, "github", "ana-work", "gh-secret-1")
    second = add_integration(stack, ana, "github", "ana-home", "gh-secret-2")
    third = add_integration(stack, ana, "slack", "ana", "slack-secret")
    bob = stack.create_user.create_user(api_key, "bob")
    add_integration(stack, bob, "github", "bob", "bob-secret")

    complete = stack.get_user.get_user_complete(api_key, ana.id)
    by_account = {(i.connector, i.user_identifier): i for i in complete.integrations}
    assert set(by_account) == {("github", "ana-work"), ("github", "ana-home"), ("slack", "ana")}
    for created in (first, second, third):
        listed = by_account[(created.connector, created.user_identifier)]
        assert isinstance(listed, ThirdPartyIntegrationAuthBasic)
        assert (listed.id, listed.selected) == (created.id, created.selected)
    # One selected account per connector, each flag as stored.
    assert [i.selected for i in complete.integrations if i.connector == "github"].count(True) == 1

    dumped = complete.model_dump()
    assert "secret" not in dumped
    for integration in dumped["integrations"]:
        assert set(integration) == {"id", "client_id", "user_id", "connector", "user_identifier",
                                    "selected"}
    text = complete.model_dump_json()
    for secret in ("gh-secret-1", "gh-secret-2", "slack-secret", "$argon2id$"):
        assert secret not in text


def test_missing_user_is_none_without_listing_integrations(stack, api_key, ana):
    log: list = []
    service = GetUserService(stack.user_repository, stack.client_aware,
                             Recorder(stack.integrations, log))
    assert service.get_user_complete(api_key, uuid.uuid4()) is None
    assert log == []


# ----------------------------------------------------------------- order and collaborators


class OneClient:
    def __init__(self, client_id):
        self.client_id = client_id

    def get_client_id_by_api_key(self, api_key):
        return self.client_id


class OneUser(BaseRepository):
    def __init__(self, user):
        self.user = user

    def get_user(self, client_id, user_id):
        return self.user

    def get_user_by_identifier(self, client_id, identifier):
        return self.user

    def create_user(self, user):
        raise NotImplementedError


def test_result_is_built_from_the_key_s_client_and_the_user_s_fields():
    user = UserModel(id=uuid.uuid4(), identifier="ana", secret="hash", secret_preview="sk-user-...x",
                     is_active=False, client_id=uuid.uuid4())
    key_client = uuid.uuid4()
    listed = []

    class Integrations:
        def get_integrations(self, *args, **kwargs):
            listed.append((args, kwargs))
            return iter([  # any iterable, converted in the order received
                ThirdPartyIntegrationAuth(client_id=key_client, user_id=user.id, connector="b",
                                          user_identifier="2", auth_string="s", auth_scopes=[]),
                {"client_id": key_client, "user_id": user.id, "connector": "a",
                 "user_identifier": "1", "selected": True},
            ])

    service = GetUserService(OneUser(user), OneClient(key_client), Integrations())
    complete = service.get_user_complete("key", user.id)
    assert listed == [((key_client, user.id), {})]
    assert complete.client_id == key_client  # from the API key, not the stored user
    assert (complete.is_active, complete.secret_preview) == (False, "sk-user-...x")
    assert [(i.connector, i.selected) for i in complete.integrations] == [("b", False), ("a", True)]
    assert all(type(i) is not dict for i in complete.integrations)


def test_result_models_are_looked_up_at_call_time(monkeypatch):
    import vemo_core.authentication.user.service.get_user_service as module

    user = UserModel(id=uuid.uuid4(), identifier="ana", secret="hash", secret_preview="p",
                     is_active=True, client_id=uuid.uuid4())

    class Integrations:
        def get_integrations(self, client_id, user_id):
            return ["raw"]

    built = {}

    class Basic:
        @staticmethod
        def model_validate(value):
            return ("validated", value)

    def complete(**fields):
        built.update(fields)
        return "complete"

    monkeypatch.setattr(module, "ThirdPartyIntegrationAuthBasic", Basic)
    monkeypatch.setattr(module, "UserComplete", complete)
    service = GetUserService(OneUser(user), OneClient(user.client_id), Integrations())
    assert service.get_user_complete("key", user.id) == "complete"
    assert list(built) == ["id", "client_id", "secret_preview", "identifier", "is_active",
                           "integrations"]
    assert built["integrations"] == [("validated", "raw")]


def test_errors_of_the_integration_listing_pass_through():
    user = UserModel(id=uuid.uuid4(), identifier="ana", secret="hash", secret_preview="p",
                     is_active=True, client_id=uuid.uuid4())

    class Failing:
        def get_integrations(self, client_id, user_id):
            raise ValueError("Invalid integration query parameters.")

    service = GetUserService(OneUser(user), OneClient(user.client_id), Failing())
    with pytest.raises(ValueError, match=r"^Invalid integration query parameters\.$"):
        service.get_user_complete("key", user.id)
