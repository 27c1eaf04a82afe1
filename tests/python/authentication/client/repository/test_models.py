"""The client records: pydantic v2 models with the documented fields, defaults and
attribute reading."""

from __future__ import annotations

import uuid
from datetime import datetime
from types import SimpleNamespace

import pydantic
import pytest

from vemo_core.authentication.client.repository.models import Client, ClientBasic, ClientModel

CLIENT_ID = uuid.uuid4()
CREATED = datetime(2026, 5, 6, 7, 8, 9)


def test_models_are_pydantic_models_with_the_fields_in_order():
    assert issubclass(Client, pydantic.BaseModel) and issubclass(ClientBasic, pydantic.BaseModel)
    assert ClientModel.__mro__[1] is ClientBasic
    assert list(Client.model_fields) == ["id", "name", "api_key", "is_active", "created_at",
                                         "can_get_integrations"]
    assert list(ClientBasic.model_fields) == ["id", "name", "secret", "can_get_integrations"]
    assert list(ClientModel.model_fields) == ["id", "name", "secret", "can_get_integrations",
                                              "is_active", "created_at"]
    assert ClientBasic.model_config.get("from_attributes") is True
    assert ClientModel.model_config.get("from_attributes") is True
    assert not Client.model_config.get("from_attributes")
    assert Client.__doc__ == "Client model for public use."
    assert ClientBasic.__doc__ == "Client model with only the basic values for validation."
    assert ClientModel.__doc__ == "Client model for internal purposes."
    assert Client.__module__ == "vemo_core.authentication.client.repository.models"


def test_defaults_and_required_fields():
    basic = ClientBasic(id=CLIENT_ID, name="n", secret="s")
    assert basic.can_get_integrations is False
    client = Client(id=str(CLIENT_ID), name="n", api_key="k", is_active=True)
    assert client.id == CLIENT_ID and client.created_at is None and client.can_get_integrations is False
    for missing in ("api_key", "is_active"):
        values = dict(id=CLIENT_ID, name="n", api_key="k", is_active=True)
        del values[missing]
        with pytest.raises(pydantic.ValidationError):
            Client(**values)
    with pytest.raises(pydantic.ValidationError):
        ClientModel(id=CLIENT_ID, name="n", secret="s")  # is_active is required


def test_client_model_reads_attributes():
    row = SimpleNamespace(id=CLIENT_ID, name="n", secret="s", can_get_integrations=True,
                          is_active=False, created_at=CREATED)
    model = ClientModel.model_validate(row)
    assert model.model_dump() == vars(row)
    del row.created_at
    assert ClientModel.model_validate(row).created_at is None
    row.can_get_integrations = None
    with pytest.raises(pydantic.ValidationError):
        ClientModel.model_validate(row)
    with pytest.raises(pydantic.ValidationError):
        Client.model_validate(SimpleNamespace(id=CLIENT_ID, name="n", api_key="k", is_active=True))


def test_a_client_model_is_a_client_basic_and_host_subclasses_work():
    model = ClientModel(id=CLIENT_ID, name="n", secret="s", is_active=True)
    assert isinstance(model, ClientBasic)

    class Tagged(ClientBasic):
        tag: str = "t"

    assert Tagged(id=CLIENT_ID, name="n", secret="s").tag == "t"
    assert Tagged.model_config.get("from_attributes") is True
