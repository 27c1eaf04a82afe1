"""The token repository contract: four abstract operations, hosts implement them."""

from __future__ import annotations

import abc
import inspect
import uuid

import pytest

from vemo_core.authentication.token.repository import base_repository
from vemo_core.authentication.token.repository.base_repository import BaseRepository
from vemo_core.authentication.token.repository.models import Token

OPERATIONS = ["get_token", "create_token", "revoke_token", "update_token"]


def test_module_surface():
    assert base_repository.__all__ == ["BaseRepository"]
    assert base_repository.__doc__
    assert base_repository.Token is Token and base_repository.UUID is uuid.UUID
    assert BaseRepository.__bases__ == (abc.ABC,)
    assert BaseRepository.__doc__ == "Base repository interface."
    assert BaseRepository.__abstractmethods__ == frozenset(OPERATIONS)
    assert [name for name in vars(BaseRepository) if name in OPERATIONS] == OPERATIONS


@pytest.mark.parametrize("name, params", [
    ("get_token", ["self", "client_id", "user_id", "token_id"]),
    ("create_token", ["self", "token"]),
    ("revoke_token", ["self", "client_id", "user_id", "token_id"]),
    ("update_token", ["self", "token"]),
])
def test_signatures_and_docs(name, params):
    fn = getattr(BaseRepository, name)
    signature = inspect.signature(fn)
    assert list(signature.parameters) == params
    assert all(p.default is inspect.Parameter.empty and p.kind is p.POSITIONAL_OR_KEYWORD
               for p in signature.parameters.values())
    assert fn.__doc__
    assert getattr(fn, "__isabstractmethod__", False)


def test_interface_and_incomplete_subclass_refuse_instantiation():
    with pytest.raises(TypeError):
        BaseRepository()

    class Partial(BaseRepository):
        def get_token(self, client_id, user_id, token_id):
            return None

    with pytest.raises(TypeError, match="update_token"):
        Partial()


def test_complete_subclass_and_base_bodies_return_none():
    class Complete(BaseRepository):
        def get_token(self, client_id, user_id, token_id):
            return BaseRepository.get_token(self, client_id, user_id, token_id)

        def create_token(self, token):
            return BaseRepository.create_token(self, token)

        def revoke_token(self, client_id, user_id, token_id):
            return BaseRepository.revoke_token(self, client_id, user_id, token_id)

        def update_token(self, token):
            return BaseRepository.update_token(self, token)

    repo = Complete()
    ids = (uuid.uuid4(), uuid.uuid4(), uuid.uuid4())
    assert repo.get_token(*ids) is None
    assert repo.revoke_token(*ids) is None
    token = Token(id=ids[2], user_id=ids[1], client_id=ids[0], is_revoked=False)
    assert repo.create_token(token) is None and repo.update_token(token) is None
