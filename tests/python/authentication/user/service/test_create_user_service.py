"""CreateUserService: users are created per client, the key is handed out once."""

from __future__ import annotations

import inspect
import uuid

import pytest

from vemo_core.authentication.client.service.client_aware_service import ClientAwareService
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.authentication.security import Argon2PasswordHashService
from vemo_core.authentication.user.helper.helper import UserHelper
from vemo_core.authentication.user.repository.base_repository import BaseRepository
from vemo_core.authentication.user.repository.models import UserModel
from vemo_core.authentication.user.service.create_user_service import CreateUserService
from vemo_core.exception import InvalidClientException, UserAlreadyExistsException


def count_users(stack, api_key: str) -> int:
    client_id = stack.client_aware.get_client_id_by_api_key(api_key)
    with stack.user_repository.db() as session:
        from sqlalchemy import text

        return session.execute(text("SELECT count(*) FROM users WHERE client_id = :c"),
                               {"c": client_id}).scalar_one()


# ---------------------------------------------------------------------------- the class


def test_class_shape():
    assert CreateUserService.__bases__ == (object,)
    assert CreateUserService.USER_SECRET_PREVIEW_LENGTH == 8
    assert CreateUserService.__module__ == "vemo_core.authentication.user.service.create_user_service"
    init = inspect.signature(CreateUserService.__init__)
    assert list(init.parameters) == ["self", "user_repository", "client_aware_service"]
    assert init.parameters["user_repository"].annotation is BaseRepository
    assert init.parameters["client_aware_service"].annotation is ClientAwareService
    create = inspect.signature(CreateUserService.create_user)
    assert list(create.parameters) == ["self", "api_key", "identifier"]
    assert create.return_annotation is UserModel


def test_constructor_keeps_collaborators_and_takes_the_settings_hash_service(auth_settings):
    repository, client_aware = object(), object()
    service = CreateUserService(client_aware_service=client_aware, user_repository=repository)
    assert service.user_repository is repository
    assert service.client_aware_service is client_aware
    assert type(service.user_helper) is UserHelper
    assert service.hash_service is auth_settings.password_hash_service
    assert isinstance(service.hash_service, Argon2PasswordHashService)
    assert CreateUserService(repository, client_aware).user_helper is not service.user_helper


def test_constructor_fails_without_settings(monkeypatch):
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.delenv("DATABASE_AUTHENTICATION_URL", raising=False)
    monkeypatch.delenv("AUTH_SECRET_KEY", raising=False)
    with pytest.raises(ValueError, match="^database_authentication_url must be provided"):
        CreateUserService(object(), object())


# ------------------------------------------------------------------------- create_user


def test_created_user_carries_its_key_once(stack, api_key):
    created = stack.create_user.create_user(api_key, "ana@example.com")
    client_id = stack.client_aware.get_client_id_by_api_key(api_key)

    assert type(created) is UserModel
    assert created.identifier == "ana@example.com"
    assert created.is_active is True
    assert created.client_id == client_id
    assert created.id.version == 4

    assert created.secret.startswith("sk-user-")
    parsed = UserHelper().to_user(created.secret)
    assert (parsed.id, parsed.identifier) == (created.id, "ana@example.com")
    assert len(parsed.secret) == 43
    assert created.secret_preview == "sk-user-..." + parsed.secret[-8:]
    assert len(created.secret_preview) == 19

    stored = stack.user_repository.get_user(client_id, created.id)
    assert stored.secret.startswith("$argon2id$")
    assert parsed.secret not in stored.secret
    assert stack.create_user.hash_service.verify(password=parsed.secret,
                                                 hashed_password=stored.secret)
    assert stored.secret_preview == created.secret_preview
    # Later reads show the hash, never the key.
    assert stack.get_user.get_user(api_key, created.id).secret == stored.secret


def test_every_user_gets_its_own_secret(stack, api_key):
    first = stack.create_user.create_user(api_key, "one")
    second = stack.create_user.create_user(api_key, "two")
    assert first.id != second.id
    assert UserHelper().to_user(first.secret).secret != UserHelper().to_user(second.secret).secret


def test_same_identifier_twice_is_refused_and_stores_nothing(stack, api_key):
    stack.create_user.create_user(api_key, "ana")
    with pytest.raises(UserAlreadyExistsException) as caught:
        stack.create_user.create_user(api_key, "ana")
    assert str(caught.value) == "User already exists."
    assert caught.value.status_code == 409
    assert count_users(stack, api_key) == 1


@pytest.mark.parametrize("variant", ["Ana", "ANA", " ana", "ana ", "ana\t"])
def test_identifier_is_taken_exactly_as_passed(stack, api_key, variant):
    stack.create_user.create_user(api_key, "ana")
    created = stack.create_user.create_user(api_key, variant)
    assert created.identifier == variant
    assert count_users(stack, api_key) == 2


def test_identifier_of_another_client_reaches_the_store(stack, api_key, other_api_key):
    stack.create_user.create_user(other_api_key, "shared")
    # The per-client check passes; the store's identifier index refuses the row.
    with pytest.raises(ValueError, match=r"^User already exists or invalid data\.$"):
        stack.create_user.create_user(api_key, "shared")
    assert count_users(stack, api_key) == 0


@pytest.mark.parametrize("mangle", [
    lambda key: key[:-1] + ("A" if key[-1] != "A" else "B"),
    lambda key: "sk-client-nonsense",
    lambda key: "",
])
def test_invalid_api_key_fails_before_the_identifier_lookup(stack, api_key, mangle):
    class Watching:
        def __init__(self, inner):
            self.inner, self.calls = inner, []

        def get_user_by_identifier(self, *args):
            self.calls.append(args)
            return self.inner.get_user_by_identifier(*args)

    watching = Watching(stack.user_repository)
    service = CreateUserService(watching, stack.client_aware)
    with pytest.raises(InvalidClientException):
        service.create_user(mangle(api_key), "ana")
    assert watching.calls == []
    assert count_users(stack, api_key) == 0


def test_inactive_client_is_refused(stack, api_key):
    from sqlalchemy import text

    client_id = stack.client_aware.get_client_id_by_api_key(api_key)
    with stack.user_repository.db() as session:
        session.execute(text("UPDATE clients SET is_active = false WHERE id = :c"), {"c": client_id})
        session.commit()
    with pytest.raises(InvalidClientException):
        stack.create_user.create_user(api_key, "ana")


# ------------------------------------------------------- collaborators, order and patches


class RecordingRepository(BaseRepository):
    """A host's own repository: keeps users in memory and records the calls."""

    def __init__(self, log):
        self.log, self.rows = log, {}

    def get_user(self, client_id, user_id):
        self.log.append(("get_user", client_id, user_id))
        return self.rows.get(user_id)

    def get_user_by_identifier(self, client_id, identifier):
        self.log.append(("get_user_by_identifier", client_id, identifier))
        return next((u for u in self.rows.values()
                     if u.client_id == client_id and u.identifier == identifier), None)

    def create_user(self, user):
        self.log.append(("create_user", user.model_copy()))
        stored = user.model_copy()
        self.rows[user.id] = stored
        return stored.model_copy()


class FixedClient:
    def __init__(self, log, client_id):
        self.log, self.client_id = log, client_id

    def get_client_id_by_api_key(self, api_key):
        self.log.append(("get_client_id_by_api_key", api_key))
        return self.client_id


class FakeHasher:
    def __init__(self, log):
        self.log = log

    def hash(self, password):
        self.log.append(("hash", password))
        return "hashed:" + password

    def verify(self, password, hashed_password):
        return hashed_password == "hashed:" + password


@pytest.fixture
def offline(auth_settings):
    log: list = []
    client_id = uuid.uuid4()
    service = CreateUserService(RecordingRepository(log), FixedClient(log, client_id))
    service.hash_service = FakeHasher(log)
    return service, log, client_id


def test_steps_in_order_and_the_store_sees_only_the_hash(offline):
    service, log, client_id = offline
    created = service.create_user("the-key", "ana")
    secret = UserHelper().to_user(created.secret).secret
    assert [entry[0] for entry in log] == [
        "get_client_id_by_api_key", "get_user_by_identifier", "hash", "create_user"]
    assert log[1] == ("get_user_by_identifier", client_id, "ana")
    assert log[2] == ("hash", secret)
    stored = log[3][1]
    assert stored.secret == "hashed:" + secret
    assert stored.secret_preview == "sk-user-..." + secret[-8:]
    assert (stored.identifier, stored.is_active, stored.client_id) == ("ana", True, client_id)
    assert created.id == stored.id


def test_preview_length_is_read_through_the_instance(offline):
    service, _, _ = offline
    service.USER_SECRET_PREVIEW_LENGTH = 3
    created = service.create_user("the-key", "ana")
    assert created.secret_preview == "sk-user-..." + UserHelper().to_user(created.secret).secret[-3:]

    class WholeSecret(CreateUserService):
        USER_SECRET_PREVIEW_LENGTH = 0  # secret[-0:] is the whole secret

    whole = WholeSecret(service.user_repository, service.client_aware_service)
    created = whole.create_user("the-key", "bob")
    assert created.secret_preview == "sk-user-..." + UserHelper().to_user(created.secret).secret


def test_preview_prefix_is_read_from_the_helper_class(offline, monkeypatch):
    service, _, _ = offline
    monkeypatch.setattr(UserHelper, "SECRET_PREFIX", "sk-TEST-")
    service.user_helper.SECRET_PREFIX = "sk-user-"  # the key's prefix, not the preview's
    created = service.create_user("the-key", "ana")
    assert created.secret.startswith("sk-user-")
    assert created.secret_preview.startswith("sk-TEST-...")


def test_store_refusal_returns_no_key(offline):
    service, _, _ = offline

    def refuse(user):
        raise ValueError("User already exists or invalid data.")

    service.user_repository.create_user = refuse
    with pytest.raises(ValueError, match="User already exists or invalid data."):
        service.create_user("the-key", "ana")


def test_hash_failure_passes_through_and_stores_nothing(offline):
    service, log, _ = offline

    class Broken:
        def hash(self, password):
            raise RuntimeError("hasher down")

    service.hash_service = Broken()
    with pytest.raises(RuntimeError, match="hasher down"):
        service.create_user("the-key", "ana")
    assert "create_user" not in [entry[0] for entry in log]


def test_any_truthy_lookup_result_means_the_user_exists(offline):
    service, log, _ = offline
    service.user_repository.get_user_by_identifier = lambda client_id, identifier: ["something"]
    with pytest.raises(UserAlreadyExistsException, match=r"^User already exists\.$"):
        service.create_user("the-key", "ana")
    service.user_repository.get_user_by_identifier = lambda client_id, identifier: []
    assert service.create_user("the-key", "ana").identifier == "ana"


def test_module_attributes_are_looked_up_at_call_time(offline, monkeypatch):
    import vemo_core.authentication.user.service.create_user_service as module

    service, _, _ = offline
    fixed = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(module, "uuid4", lambda: fixed)

    class Refusal(Exception):
        pass

    assert service.create_user("the-key", "ana").id == fixed
    monkeypatch.setattr(module, "UserAlreadyExistsException", Refusal)
    with pytest.raises(Refusal, match=r"^User already exists\.$"):
        service.create_user("the-key", "ana")
