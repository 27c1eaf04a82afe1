"""The user repository contract: three abstract operations."""

from __future__ import annotations

import abc
import inspect

import pytest

from vemo_core.authentication.user.repository.base_repository import BaseRepository

OPERATIONS = {"get_user": ["client_id", "user_id"], "get_user_by_identifier": ["client_id", "identifier"],
              "create_user": ["user"]}


def test_is_an_abstract_class_with_three_operations_in_order():
    assert BaseRepository.__bases__ == (abc.ABC,)
    assert BaseRepository.__doc__ == "Base repository interface."
    assert BaseRepository.__abstractmethods__ == frozenset(OPERATIONS)
    declared = [name for name in vars(BaseRepository) if name in OPERATIONS]
    assert declared == list(OPERATIONS)
    for name, params in OPERATIONS.items():
        signature = inspect.signature(getattr(BaseRepository, name))
        assert list(signature.parameters) == ["self", *params]
        assert all(p.default is inspect.Parameter.empty and p.kind is p.POSITIONAL_OR_KEYWORD
                   for p in signature.parameters.values())


def test_cannot_be_instantiated_nor_an_incomplete_subclass():
    with pytest.raises(TypeError):
        BaseRepository()

    class Partial(BaseRepository):
        def get_user(self, client_id, user_id):
            return None

        def get_user_by_identifier(self, client_id, identifier):
            return None

    with pytest.raises(TypeError, match="create_user"):
        Partial()


def test_a_complete_subclass_works_and_the_base_operations_do_nothing():
    class Complete(BaseRepository):
        def get_user(self, client_id, user_id):
            return super().get_user(client_id, user_id)

        def get_user_by_identifier(self, client_id, identifier):
            return "found"

        def create_user(self, user):
            return user

    repo = Complete()
    assert repo.get_user(1, 2) is None
    assert repo.get_user_by_identifier(1, "a") == "found"
    assert repo.create_user("u") == "u"
