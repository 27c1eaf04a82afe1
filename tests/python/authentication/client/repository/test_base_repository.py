"""The client repository interface: four real abstract operations."""

from __future__ import annotations

import abc
import inspect
import uuid

import pytest

from vemo_core.authentication.client.repository.base_repository import BaseRepository
from vemo_core.authentication.client.repository.models import ClientBasic, ClientModel

OPERATIONS = ["create_client", "get_client_by_id", "get_client_list", "update_client"]


def test_interface_is_abstract_with_four_operations():
    assert BaseRepository.__bases__ == (abc.ABC,)
    assert BaseRepository.__doc__ == "Base repository interface."
    assert sorted(BaseRepository.__abstractmethods__) == sorted(OPERATIONS)
    with pytest.raises(TypeError):
        BaseRepository()
    sig = inspect.signature(BaseRepository.create_client)
    assert sig.parameters["client"].annotation is ClientBasic and sig.return_annotation is ClientModel
    assert inspect.signature(BaseRepository.get_client_by_id).parameters["client_id"].annotation is uuid.UUID


@pytest.mark.parametrize("left_out", OPERATIONS)
def test_a_subclass_missing_one_operation_cannot_be_instantiated(left_out):
    body = {name: (lambda self, *args: None) for name in OPERATIONS if name != left_out}
    incomplete = type("Incomplete", (BaseRepository,), body)
    with pytest.raises(TypeError, match=left_out):
        incomplete()


def test_a_complete_subclass_works_and_super_calls_return_none():
    class Complete(BaseRepository):
        def create_client(self, client):
            return super().create_client(client)

        def get_client_by_id(self, client_id):
            return super().get_client_by_id(client_id)

        def get_client_list(self):
            return super().get_client_list()

        def update_client(self, client):
            return super().update_client(client)

    repo = Complete()
    assert repo.get_client_by_id(uuid.uuid4()) is None
    assert repo.get_client_list() is None
