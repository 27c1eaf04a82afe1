"""AuthenticateUserService: the login with the API key, the identifier and the user key."""

from __future__ import annotations

import inspect
import uuid

import pytest

from vemo_core.authentication.common.base64_helper import encode_base64
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.authentication.token.repository.models import TokenComplete
from vemo_core.authentication.token.service.create_token_service import CreateTokenService
from vemo_core.authentication.user.helper.helper import UserHelper
from vemo_core.authentication.user.repository.models import UserModel
from vemo_core.authentication.user.service.authentication_service import AuthenticateUserService
from vemo_core.authentication.user.service.get_user_service import GetUserService
from vemo_core.exception import InvalidClientException, UnauthorizedException

INCORRECT = "Identifier or password is incorrect."


@pytest.fixture
def ana(stack, api_key):
    return stack.create_user.create_user(api_key, "ana")


class CountingHasher:
    """The settings' hash service, counting verifications."""

    def __init__(self, inner):
        self.inner, self.verified = inner, 0

    def verify(self, password, hashed_password):
        self.verified += 1
        return self.inner.verify(password=password, hashed_password=hashed_password)


@pytest.fixture
def counting(stack):
    hasher = CountingHasher(stack.authenticate.hash_service)
    stack.authenticate.hash_service = hasher
    return hasher


def replace_segment(key: str, index: int, segment: str) -> str:
    parts = key[len("sk-user-"):].split(".")
    parts[index] = segment
    return "sk-user-" + ".".join(parts)


# ---------------------------------------------------------------------------- the class


def test_class_shape():
    assert AuthenticateUserService.__bases__ == (object,)
    init = inspect.signature(AuthenticateUserService.__init__)
    assert list(init.parameters) == ["self", "create_token_service", "user_service"]
    assert init.parameters["create_token_service"].annotation is CreateTokenService
    assert init.parameters["user_service"].annotation is GetUserService
    login = inspect.signature(AuthenticateUserService.authenticate_user)
    assert list(login.parameters) == ["self", "api_key", "identifier", "secret"]
    assert [p.annotation for p in list(login.parameters.values())[1:]] == [str, str, str]
    assert login.return_annotation is TokenComplete


def test_constructor(auth_settings):
    tokens, users = object(), object()
    service = AuthenticateUserService(tokens, users)
    assert list(vars(service)) == ["user_service", "create_token_service", "user_helper",
                                   "hash_service"]
    assert (service.create_token_service, service.user_service) == (tokens, users)
    assert type(service.user_helper) is UserHelper
    assert service.hash_service is auth_settings.password_hash_service


def test_constructor_fails_without_settings(monkeypatch):
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.delenv("DATABASE_AUTHENTICATION_URL", raising=False)
    monkeypatch.delenv("AUTH_SECRET_KEY", raising=False)
    with pytest.raises(ValueError, match="^database_authentication_url must be provided"):
        AuthenticateUserService(object(), object())


# --------------------------------------------------------------------------- logging in


def test_login_issues_a_token_that_verifies(stack, api_key, ana):
    token = stack.authenticate.authenticate_user(api_key, "ana", ana.secret)
    assert type(token) is TokenComplete
    assert (token.user_id, token.client_id) == (ana.id, ana.client_id)
    assert (token.token_type, token.is_revoked) == ("Bearer", False)
    assert stack.verify_token.verify_token_and_get_user_id(api_key, token.token) == ana.id


def test_two_logins_give_two_valid_tokens(stack, api_key, ana):
    first = stack.authenticate.authenticate_user(api_key, "ana", ana.secret)
    second = stack.authenticate.authenticate_user(api_key, "ana", ana.secret)
    assert first.id != second.id and first.token != second.token
    for token in (first, second):
        assert stack.verify_token.verify_token_and_get_user_id(api_key, token.token) == ana.id


def test_wrong_identifier_costs_no_hash_verification(stack, api_key, ana, counting):
    stack.create_user.create_user(api_key, "bob")
    for identifier in ("bob", "Ana", "ana ", ""):
        with pytest.raises(UnauthorizedException) as caught:
            stack.authenticate.authenticate_user(api_key, identifier, ana.secret)
        assert str(caught.value) == INCORRECT
        assert caught.value.status_code == 401
    assert counting.verified == 0


def test_unknown_user_costs_no_hash_verification(stack, api_key, ana, counting):
    stranger = replace_segment(ana.secret, 0, encode_base64(str(uuid.uuid4())))
    with pytest.raises(UnauthorizedException, match=f"^{INCORRECT}$"):
        stack.authenticate.authenticate_user(api_key, "ana", stranger)
    assert counting.verified == 0


@pytest.mark.parametrize("secret", ["x" * 43, "", "not-the-secret"])
def test_altered_secret_is_refused(stack, api_key, ana, counting, secret):
    with pytest.raises(UnauthorizedException, match=f"^{INCORRECT}$"):
        stack.authenticate.authenticate_user(api_key, "ana", replace_segment(ana.secret, 2, secret))
    assert counting.verified == 1


def test_identifier_inside_the_key_counts_for_nothing(stack, api_key, ana):
    other = replace_segment(ana.secret, 1, encode_base64("somebody else"))
    token = stack.authenticate.authenticate_user(api_key, "ana", other)
    assert token.user_id == ana.id


def test_key_of_another_client_is_refused(stack, api_key, other_api_key, ana, counting):
    with pytest.raises(UnauthorizedException, match=f"^{INCORRECT}$"):
        stack.authenticate.authenticate_user(other_api_key, "ana", ana.secret)
    assert counting.verified == 0


@pytest.mark.parametrize("key", ["sk-user-", "sk-user-abc.def", "", "short"])
def test_short_user_key_is_refused_before_the_api_key_is_read(stack, key):
    with pytest.raises(UnauthorizedException, match=r"^Invalid token\.$"):
        stack.authenticate.authenticate_user("not an api key", "ana", key)


def test_invalid_api_key(stack, api_key, ana):
    with pytest.raises(InvalidClientException):
        stack.authenticate.authenticate_user(api_key + "x", "ana", ana.secret)


def test_inactive_user_still_logs_in(stack, api_key, ana):
    from sqlalchemy import text

    with stack.user_repository.db() as session:
        session.execute(text("UPDATE users SET is_active = false WHERE id = :u"), {"u": ana.id})
        session.commit()
    assert stack.authenticate.authenticate_user(api_key, "ana", ana.secret).user_id == ana.id


# ------------------------------------------------------------- order and collaborators


def stored_user(**changes) -> UserModel:
    fields = dict(id=uuid.uuid4(), identifier="ana", secret="stored-hash",
                  secret_preview="sk-user-...", is_active=True, client_id=uuid.uuid4())
    fields.update(changes)
    return UserModel(**fields)


class Script:
    """Collaborators that record every call into one log."""

    def __init__(self, user, verified=True):
        self.log, self.user, self.verified = [], user, verified

    def get_user(self, api_key, user_id):
        self.log.append(("get_user", api_key, user_id))
        return self.user

    def verify(self, **kwargs):
        self.log.append(("verify", kwargs))
        return self.verified

    def create_token(self, user):
        self.log.append(("create_token", user))
        return "the token"


@pytest.fixture
def scripted(auth_settings):
    def make(user, verified=True):
        script = Script(user, verified)
        service = AuthenticateUserService(script, script)
        service.hash_service = script
        return service, script

    return make


def test_steps_and_arguments(scripted):
    user = stored_user()
    service, script = scripted(user)
    key = UserHelper().build_api_key(stored_user(id=user.id, secret="plain-secret"))
    assert service.authenticate_user("api", "ana", key) == "the token"
    assert script.log == [
        ("get_user", "api", user.id),
        ("verify", {"password": "plain-secret", "hashed_password": "stored-hash"}),
        ("create_token", user),
    ]
    assert script.log[2][1] is user  # the stored user, hash included, unchanged


@pytest.mark.parametrize("verified", [False, None, 0, ""])
def test_a_false_verification_refuses(scripted, verified):
    user = stored_user()
    service, script = scripted(user, verified)
    key = UserHelper().build_api_key(stored_user(id=user.id, secret="s"))
    with pytest.raises(UnauthorizedException, match=f"^{INCORRECT}$"):
        service.authenticate_user("api", "ana", key)
    assert [entry[0] for entry in script.log] == ["get_user", "verify"]


def test_no_user_refuses_before_anything_else(scripted):
    service, script = scripted(None)
    key = UserHelper().build_api_key(stored_user(secret="s"))
    with pytest.raises(UnauthorizedException, match=f"^{INCORRECT}$"):
        service.authenticate_user("api", "ana", key)
    assert [entry[0] for entry in script.log] == ["get_user"]


def test_token_errors_pass_through(scripted):
    user = stored_user()
    service, script = scripted(user)

    def broken(user):
        raise ConnectionError("cache down")

    script.create_token = broken
    key = UserHelper().build_api_key(stored_user(id=user.id, secret="s"))
    with pytest.raises(ConnectionError, match="cache down"):
        service.authenticate_user("api", "ana", key)


def test_refusal_class_is_looked_up_at_call_time(scripted, monkeypatch):
    import vemo_core.authentication.user.service.authentication_service as module

    class Refused(Exception):
        pass

    monkeypatch.setattr(module, "UnauthorizedException", Refused)
    service, _ = scripted(None)
    with pytest.raises(Refused, match=f"^{INCORRECT}$"):
        service.authenticate_user("api", "ana", UserHelper().build_api_key(stored_user(secret="s")))
