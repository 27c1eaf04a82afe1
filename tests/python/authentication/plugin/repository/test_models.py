"""The integration models: field order, defaults, reading rows, and the basic
form of a full record."""

from __future__ import annotations

import datetime
import uuid
from types import SimpleNamespace

import pydantic
import pytest

from vemo_core.authentication.plugin.repository.models import (
    ThirdPartyIntegrationAuth,
    ThirdPartyIntegrationAuthBasic,
)

BASIC_FIELDS = ["id", "client_id", "user_id", "connector", "user_identifier", "selected"]


def values(**changes):
    base = {"client_id": uuid.uuid4(), "user_id": uuid.uuid4(), "connector": "github",
            "user_identifier": "ana", "auth_string": "token", "auth_scopes": ["repo"]}
    base.update(changes)
    return base


def test_packages_hold_only_their_documentation():
    import vemo_core.authentication.plugin as plugin
    import vemo_core.authentication.plugin.repository.sqlalchemy as sqlalchemy_package

    assert plugin.__doc__ == "Plugin Authentication Modules."
    assert sqlalchemy_package.__doc__ == "SQLAlchemy plugin repository module."


def test_fields_configuration_and_order():
    assert issubclass(ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic)
    assert list(ThirdPartyIntegrationAuthBasic.model_fields) == BASIC_FIELDS
    assert list(ThirdPartyIntegrationAuth.model_fields) == BASIC_FIELDS + ["auth_string", "auth_scopes"]
    assert ThirdPartyIntegrationAuth.model_config == {"from_attributes": True}
    assert ThirdPartyIntegrationAuthBasic.model_config == {}
    record = ThirdPartyIntegrationAuth(**values())
    assert list(record.model_dump()) == BASIC_FIELDS + ["auth_string", "auth_scopes"]


def test_basic_defaults():
    basic = ThirdPartyIntegrationAuthBasic(client_id=uuid.uuid4(), user_id=uuid.uuid4(), connector="c",
                                           user_identifier="u")
    assert basic.id is None and basic.selected is False


@pytest.mark.parametrize("missing", ["auth_string", "auth_scopes", "client_id", "connector"])
def test_required_fields(missing):
    data = values()
    data.pop(missing)
    with pytest.raises(pydantic.ValidationError):
        ThirdPartyIntegrationAuth(**data)


def test_empty_scopes_are_accepted_and_a_bad_uuid_refused():
    assert ThirdPartyIntegrationAuth(**values(auth_scopes=[])).auth_scopes == []
    with pytest.raises(pydantic.ValidationError):
        ThirdPartyIntegrationAuth(**values(user_id="not-a-uuid"))


def test_row_attributes_validate_the_full_model_only():
    row = SimpleNamespace(**values(id=uuid.uuid4(), selected=True), created_at=datetime.datetime.now(),
                          client=None)
    record = ThirdPartyIntegrationAuth.model_validate(row)
    assert record.model_dump() == {name: getattr(row, name) for name in BASIC_FIELDS + ["auth_string", "auth_scopes"]}
    with pytest.raises(pydantic.ValidationError):
        ThirdPartyIntegrationAuthBasic.model_validate(row)


def test_a_full_record_passes_as_basic_unchanged():
    record = ThirdPartyIntegrationAuth(**values())
    assert ThirdPartyIntegrationAuthBasic.model_validate(record) is record


def test_assignments_are_not_validated():
    record = ThirdPartyIntegrationAuth(**values())
    record.auth_string = b"raw"
    record.selected = "yes"
    assert (record.auth_string, record.selected) == (b"raw", "yes")
