"""The user models: fields, defaults, validation from rows and the dump of a
user with its integrations."""

from __future__ import annotations

import uuid
from types import SimpleNamespace

import pydantic
import pytest

from vemo_core.authentication.plugin.repository.models import (
    ThirdPartyIntegrationAuth,
    ThirdPartyIntegrationAuthBasic,
)
from vemo_core.authentication.user.repository.models import User, UserBasic, UserComplete, UserModel

USER_FIELDS = ["id", "identifier", "secret_preview", "is_active", "client_id"]


def user_values(**changes):
    values = {"identifier": "ana", "secret_preview": "sk-user-...abcdefgh", "is_active": True,
              "client_id": uuid.uuid4()}
    values.update(changes)
    return values


def test_classes_documentation_and_fields():
    assert issubclass(UserModel, User) and issubclass(UserComplete, User)
    assert not issubclass(UserBasic, User) and issubclass(UserBasic, pydantic.BaseModel)
    assert [UserBasic.__doc__, User.__doc__, UserModel.__doc__, UserComplete.__doc__] == [
        "Basic User Information for further processing.", "User model for public use.",
        "User model for internal use.", "User model with integration list."]
    assert list(UserBasic.model_fields) == ["id", "identifier", "secret"]
    assert list(User.model_fields) == USER_FIELDS
    assert list(UserModel.model_fields) == USER_FIELDS + ["secret"]
    assert list(UserComplete.model_fields) == USER_FIELDS + ["integrations"]
    assert User.model_config == {"from_attributes": True}
    assert UserModel.model_config == UserComplete.model_config == {"from_attributes": True}
    assert UserBasic.model_config == {}


@pytest.mark.parametrize("cls, extra", [(User, {}), (UserModel, {"secret": "h"}),
                                        (UserComplete, {"integrations": []})])
def test_id_defaults_to_none_and_every_other_field_is_required(cls, extra):
    assert cls(**user_values(**extra)).id is None
    for name in [f for f in cls.model_fields if f != "id"]:
        values = user_values(**extra)
        values.pop(name)
        with pytest.raises(pydantic.ValidationError):
            cls(**values)


def test_user_basic_has_no_defaults_and_reads_no_attributes():
    for missing in ("id", "identifier", "secret"):
        values = {"id": uuid.uuid4(), "identifier": "", "secret": "s"}
        values.pop(missing)
        with pytest.raises(pydantic.ValidationError):
            UserBasic(**values)
    with pytest.raises(pydantic.ValidationError):
        UserBasic.model_validate(SimpleNamespace(id=uuid.uuid4(), identifier="a", secret="s"))


def test_uuid_text_becomes_a_uuid_and_bad_text_is_refused():
    user_id = uuid.uuid4()
    assert UserModel(**user_values(id=str(user_id), secret="h")).id == user_id
    with pytest.raises(pydantic.ValidationError):
        User(**user_values(client_id="not-a-uuid"))


def test_user_model_validates_from_a_row():
    row = SimpleNamespace(id=uuid.uuid4(), identifier="ana", secret="$argon2id$hash",
                          secret_preview="sk-user-...12345678", is_active=False,
                          client_id=uuid.uuid4(), client=None, tokens=[])
    model = UserModel.model_validate(row)
    assert model.model_dump() == {"id": row.id, "identifier": "ana", "secret_preview": row.secret_preview,
                                  "is_active": False, "client_id": row.client_id,
                                  "secret": "$argon2id$hash"}
    assert list(model.model_dump()) == USER_FIELDS + ["secret"]


def test_assignment_is_allowed_and_not_validated():
    model = UserModel(**user_values(secret="hash"))
    model.secret = 12345
    assert model.secret == 12345


def test_user_complete_dumps_only_the_basic_fields_of_its_integrations():
    client_id, user_id = uuid.uuid4(), uuid.uuid4()
    full = ThirdPartyIntegrationAuth(id=uuid.uuid4(), client_id=client_id, user_id=user_id, connector="github",
                                     user_identifier="ana", selected=True, auth_string="token",
                                     auth_scopes=["repo"])
    complete = UserComplete(**user_values(client_id=client_id, id=user_id),
                            integrations=[ThirdPartyIntegrationAuthBasic.model_validate(full)])
    assert complete.integrations[0] is full
    dumped = complete.model_dump()
    assert list(dumped) == USER_FIELDS + ["integrations"]
    assert dumped["integrations"] == [{"id": full.id, "client_id": client_id, "user_id": user_id,
                                       "connector": "github", "user_identifier": "ana", "selected": True}]
    assert "token" not in complete.model_dump_json()
