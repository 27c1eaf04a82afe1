"""Token records: field declarations on pydantic, rows validate into `Token`."""

from __future__ import annotations

import uuid
from datetime import datetime
from types import SimpleNamespace

import pydantic
import pytest

from vemo_core.authentication.token.repository import models
from vemo_core.authentication.token.repository.models import Token, TokenComplete

IDS = dict(id=uuid.uuid4(), user_id=uuid.uuid4(), client_id=uuid.uuid4())


def complete_fields(**over):
    fields = dict(id=IDS["id"], token="a.b.c", token_type="Bearer",
                  expires_at=datetime(2030, 1, 2, 3, 4, 5, 678901), is_revoked=False,
                  user_id=IDS["user_id"], client_id=IDS["client_id"])
    fields.update(over)
    return fields


def test_module_surface():
    assert models.__all__ == ["TokenComplete", "Token"]
    assert models.__doc__
    assert list(vars(models)).index("TokenComplete") < list(vars(models)).index("Token")
    for cls, doc in ((Token, "Token model."), (TokenComplete, "Token model with complete data.")):
        assert issubclass(cls, pydantic.BaseModel) and cls.__bases__ == (pydantic.BaseModel,)
        assert cls.__doc__ == doc
        assert cls.__module__ == "vemo_core.authentication.token.repository.models"
        assert cls.model_config == {"from_attributes": True}
    assert not issubclass(Token, TokenComplete) and not issubclass(TokenComplete, Token)


def test_field_order_and_dump():
    token = Token(**IDS, is_revoked=False, expires_at=1700000000)
    assert list(token.model_dump()) == ["id", "user_id", "client_id", "is_revoked", "expires_at"]
    complete = TokenComplete(**complete_fields())
    assert list(complete.model_dump()) == ["id", "token", "token_type", "expires_at", "is_revoked",
                                           "user_id", "client_id"]


def test_token_expiry_defaults_to_none_and_text_ids_become_uuids():
    token = Token(id=str(IDS["id"]), user_id=str(IDS["user_id"]).upper(),
                  client_id=IDS["client_id"].hex, is_revoked=False)
    assert token.expires_at is None
    assert (token.id, token.user_id, token.client_id) == (IDS["id"], IDS["user_id"], IDS["client_id"])
    assert all(isinstance(v, uuid.UUID) for v in (token.id, token.user_id, token.client_id))


@pytest.mark.parametrize("missing", ["id", "user_id", "client_id", "is_revoked"])
def test_token_required_fields(missing):
    fields = dict(IDS, is_revoked=False)
    del fields[missing]
    with pytest.raises(pydantic.ValidationError):
        Token(**fields)


@pytest.mark.parametrize("missing", ["id", "token", "token_type", "expires_at", "is_revoked",
                                     "user_id", "client_id"])
def test_token_complete_every_field_required(missing):
    fields = complete_fields()
    del fields[missing]
    with pytest.raises(pydantic.ValidationError):
        TokenComplete(**fields)


@pytest.mark.parametrize("bad", [dict(id="not-a-uuid"), dict(expires_at="soon"),
                                 dict(expires_at=1.5), dict(is_revoked="perhaps")])
def test_token_conversion_errors(bad):
    fields = dict(IDS, is_revoked=False, expires_at=1)
    fields.update(bad)
    with pytest.raises(pydantic.ValidationError):
        Token(**fields)


def test_validate_from_attributes_and_mappings():
    row = SimpleNamespace(**IDS, is_revoked=True, expires_at=None, extra="ignored")
    token = Token.model_validate(row)
    assert (token.is_revoked, token.expires_at, token.id) == (True, None, IDS["id"])
    assert Token.model_validate(dict(IDS, is_revoked=False, expires_at="42")).expires_at == 42
    complete = TokenComplete.model_validate(SimpleNamespace(**complete_fields()))
    assert complete.token == "a.b.c"


def test_naive_expiry_stays_naive_with_its_fraction():
    complete = TokenComplete(**complete_fields())
    assert complete.expires_at.tzinfo is None
    assert complete.expires_at.microsecond == 678901


def test_assignment_is_allowed_and_not_validated():
    token = Token(**IDS, is_revoked=False, expires_at=10)
    same = token
    token.expires_at = 99
    assert same.expires_at == 99 and token.model_dump()["expires_at"] == 99
    token.expires_at = "not validated"
    assert token.expires_at == "not validated"


def test_host_subclass():
    class Mine(Token):
        note: str = "x"

    mine = Mine(**IDS, is_revoked=False)
    assert isinstance(mine, Token) and mine.note == "x"
