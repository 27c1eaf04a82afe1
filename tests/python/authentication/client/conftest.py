"""Fixtures and helpers of the API client tests: a key made by hand in the
documented format, a host's own in-memory client repository, and the SQLAlchemy
repository on the module's database."""

from __future__ import annotations

import base64
import uuid
from datetime import datetime

import pytest

PREFIX = "sk-client-"


def segment(value) -> str:
    """The key-segment encoding, written out: URL-safe base64 of the UTF-8 text,
    without padding."""
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().rstrip("=")


def make_key(client_id, name, secret, prefix: str = PREFIX) -> str:
    return f"{prefix}{segment(client_id)}.{segment(name)}.{secret}"


@pytest.fixture(name="make_key")
def make_key_fixture():
    """make_key(client_id, name, secret, prefix="sk-client-") -> the key, written out."""
    return make_key


@pytest.fixture(name="segment")
def segment_fixture():
    return segment


@pytest.fixture
def client_repository(data_store):
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository,
    )

    return SqlAlchemyClientRepository(data_store)


def memory_repository_class():
    """A host's own storage: a subclass of the library's interface that keeps
    clients in a dict, to show that the services take any repository."""
    from vemo_core.authentication.client.repository.base_repository import BaseRepository
    from vemo_core.authentication.client.repository.models import ClientModel

    class MemoryClientRepository(BaseRepository):
        def __init__(self):
            self.rows: dict[uuid.UUID, dict] = {}
            self.calls: list[str] = []

        def create_client(self, client):
            self.calls.append("create_client")
            if client.id in self.rows or any(r["name"] == client.name for r in self.rows.values()):
                raise ValueError("Client already exists or invalid data.")
            self.rows[client.id] = dict(client.model_dump(), is_active=True,
                                        created_at=datetime(2026, 1, 2, 3, 4, 5))
            return ClientModel(**self.rows[client.id])

        def get_client_by_id(self, client_id):
            self.calls.append("get_client_by_id")
            row = self.rows.get(client_id)
            return ClientModel(**row) if row and row["is_active"] else None

        def get_client_list(self):
            self.calls.append("get_client_list")
            return [ClientModel(**r) for r in self.rows.values() if r["is_active"]]

        def update_client(self, client):
            self.calls.append("update_client")
            row = self.rows.get(client.id)
            if row is None:
                raise ValueError("Client not found.")
            row.update(name=client.name, is_active=client.is_active,
                       can_get_integrations=client.can_get_integrations)
            return ClientModel(**row)

        def add(self, *, name="host", secret="s" * 43, is_active=True, can_get_integrations=False):
            client_id = uuid.uuid4()
            self.rows[client_id] = dict(id=client_id, name=name, secret=secret, is_active=is_active,
                                        created_at=datetime(2026, 1, 2, 3, 4, 5),
                                        can_get_integrations=can_get_integrations)
            return client_id

    return MemoryClientRepository


@pytest.fixture
def memory_repository():
    return memory_repository_class()()
