"""The integration repository contract: ten abstract operations."""

from __future__ import annotations

import abc
import inspect

import pytest

from vemo_core.authentication.plugin.repository.base_repository import BaseRepository

OPERATIONS = {
    "has_integration": ["client_id", "user_id", "connector"],
    "get_integration": ["client_id", "user_id", "connector", "user_identifier"],
    "get_selected_integration": ["client_id", "user_id", "connector"],
    "get_latest_created_integration": ["client_id", "user_id", "connector"],
    "get_integrations": ["client_id", "user_id", "connector"],
    "create_integration": ["integration"],
    "update_integration": ["integration"],
    "delete_integration": ["client_id", "user_id", "connector", "user_identifier"],
    "get_integrations_by_connector": ["connector"],
    "delete_integrations": ["integration_ids"],
}


def test_ten_abstract_operations_in_order():
    assert BaseRepository.__bases__ == (abc.ABC,)
    assert BaseRepository.__abstractmethods__ == frozenset(OPERATIONS)
    assert [name for name in vars(BaseRepository) if name in OPERATIONS] == list(OPERATIONS)
    for name, params in OPERATIONS.items():
        parameters = inspect.signature(getattr(BaseRepository, name)).parameters
        assert list(parameters) == ["self", *params]
        defaults = {p.name: p.default for p in parameters.values() if p.default is not p.empty}
        assert defaults == ({"connector": None} if name == "get_integrations" else {})


def test_the_interface_and_an_incomplete_subclass_cannot_be_instantiated():
    with pytest.raises(TypeError):
        BaseRepository()
    namespace = {name: (lambda self, *args: None) for name in list(OPERATIONS)[:-1]}
    Partial = type("Partial", (BaseRepository,), namespace)
    with pytest.raises(TypeError, match="delete_integrations"):
        Partial()
    Complete = type("Complete", (BaseRepository,), {**namespace, "delete_integrations": lambda self, ids: None})
    assert Complete().delete_integrations([]) is None
