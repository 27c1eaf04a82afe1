"""CreateClientService on real PostgreSQL and on a host's own repository."""

from __future__ import annotations

import inspect
import uuid

import pydantic
import pytest

from vemo_core.authentication.client.helper.helper import ClientHelper
from vemo_core.authentication.client.repository.models import Client, ClientBasic
from vemo_core.authentication.client.service import create_client_service as module
from vemo_core.authentication.client.service import CreateClientService


def test_shape(memory_repository):
    assert CreateClientService.__doc__ == "Service for creating clients."
    service = CreateClientService(memory_repository)
    assert list(vars(service)) == ["client_repository", "client_helper"]
    assert service.client_repository is memory_repository
    assert type(service.client_helper) is ClientHelper
    assert str(inspect.signature(CreateClientService.create_client)) == (
        "(self, client_name: str, can_get_integrations: bool = False) -> "
        "vemo_core.authentication.client.repository.models.Client")


def test_create_client_returns_the_stored_client_with_its_key(client_repository, data_store):
    created = CreateClientService(client_repository).create_client("alpha")
    assert type(created) is Client
    assert created.name == "alpha" and created.is_active is True
    assert created.can_get_integrations is False and created.created_at is not None
    assert created.api_key.startswith("sk-client-")
    parsed = ClientHelper().to_client(created.api_key)
    stored = client_repository.get_client_by_id(created.id)
    assert (parsed.id, parsed.name, parsed.secret) == (stored.id, stored.name, stored.secret)
    assert stored.created_at == created.created_at
    assert created.id.version == 4


def test_create_client_with_integration_access(client_repository):
    created = CreateClientService(client_repository).create_client("beta", can_get_integrations=True)
    assert created.can_get_integrations is True
    assert client_repository.get_client_by_id(created.id).can_get_integrations is True


def test_a_taken_name_is_refused(client_repository):
    service = CreateClientService(client_repository)
    service.create_client("same")
    with pytest.raises(ValueError, match=r"^Client already exists or invalid data\.$"):
        service.create_client("same")


def test_invalid_values_fail_model_validation(memory_repository):
    service = CreateClientService(memory_repository)
    with pytest.raises(pydantic.ValidationError):
        service.create_client(None)
    with pytest.raises(pydantic.ValidationError):
        service.create_client("n", can_get_integrations=None)
    assert memory_repository.calls == []


def test_the_result_comes_from_the_repository_not_the_local_values(memory_repository, monkeypatch):
    fixed = uuid.UUID("00000000-0000-4000-8000-000000000001")
    monkeypatch.setattr(module, "uuid4", lambda: fixed)
    original = memory_repository.create_client

    def renaming_create(client: ClientBasic):
        stored = original(client)
        return stored.model_copy(update={"name": "stored-name"})

    memory_repository.create_client = renaming_create
    created = CreateClientService(memory_repository).create_client("asked-name")
    assert created.id == fixed and created.name == "stored-name"
    assert ClientHelper().to_client(created.api_key).name == "stored-name"
    assert created.created_at is not None  # the host repository's stored time
