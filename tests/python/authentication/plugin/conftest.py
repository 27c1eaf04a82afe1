"""Owners for the integration tests: a client row and user rows, stored
directly through the table models."""

from __future__ import annotations

import uuid
from typing import NamedTuple

import pytest


class Owner(NamedTuple):
    client_id: uuid.UUID
    user_id: uuid.UUID


@pytest.fixture
def make_owner(data_store):
    """Stores a user (of a new client, or of the one given) and returns both ids."""
    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vemo_core.authentication.user.repository.sqlalchemy.models import DBUser

    def make(client_id: uuid.UUID | None = None) -> Owner:
        user_id = uuid.uuid4()
        with data_store.db() as session:
            if client_id is None:
                client_id = uuid.uuid4()
                session.add(DBClient(id=client_id, name=f"client-{client_id.hex[:8]}",
                                     secret=f"secret-{client_id.hex}"))
                session.flush()
            session.add(DBUser(id=user_id, identifier=f"user-{user_id.hex}", secret="hash",
                               secret_preview="sk-user-...", client_id=client_id))
            session.commit()
        return Owner(client_id, user_id)

    return make


@pytest.fixture
def owner(make_owner) -> Owner:
    return make_owner()
