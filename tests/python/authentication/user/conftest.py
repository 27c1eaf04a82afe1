"""Client rows for the user tests, stored directly through the table model."""

from __future__ import annotations

import uuid

import pytest


@pytest.fixture
def make_client(data_store):
    """Stores a client row and returns its id."""
    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient

    def make(name: str | None = None) -> uuid.UUID:
        client_id = uuid.uuid4()
        with data_store.db() as session:
            session.add(DBClient(id=client_id, name=name or f"client-{client_id.hex[:8]}",
                                 secret=f"secret-{client_id.hex}"))
            session.commit()
        return client_id

    return make
