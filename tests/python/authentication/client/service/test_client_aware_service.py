"""ClientAwareService end to end on real PostgreSQL: every lookup by API key verifies
the key first, and every malformed or unknown key ends as the documented
InvalidClientException."""

from __future__ import annotations

import binascii
import uuid

import pytest

from vemo_core.authentication.client.helper.helper import ClientHelper
from vemo_core.authentication.client.repository.models import Client, ClientModel
from vemo_core.authentication.client.service import (
    ClientAwareService,
    CreateClientService,
    VerifyClientService,
)
from vemo_core.exception import DatabaseConnectionException, InvalidClientException


@pytest.fixture
def world(client_repository):
    """Two active clients and an inactive one, with their keys."""
    creator = CreateClientService(client_repository)
    alpha = creator.create_client("alpha")
    beta = creator.create_client("beta", can_get_integrations=True)
    gone = creator.create_client("gone")
    stored_gone = client_repository.get_client_by_id(gone.id)
    client_repository.update_client(stored_gone.model_copy(update={"is_active": False}))
    return {"alpha": alpha, "beta": beta, "gone": gone,
            "service": ClientAwareService(client_repository), "repository": client_repository}


def secret_of(key: str) -> str:
    return key.rsplit(".", 1)[1]


def test_shape(memory_repository):
    service = ClientAwareService(memory_repository)
    assert ClientAwareService.ERROR_CLIENT_NOT_FOUND == "Client not found."
    assert list(vars(service)) == ["client_repository", "verify_client_service", "client_helper"]
    assert type(service.verify_client_service) is VerifyClientService
    assert service.verify_client_service.client_repository is memory_repository
    assert type(service.client_helper) is ClientHelper


def test_a_valid_key_resolves_to_its_client(world):
    service, alpha = world["service"], world["alpha"]
    client_id = service.get_client_id_by_api_key(alpha.api_key)
    assert type(client_id) is uuid.UUID and client_id == alpha.id
    model = service.get_client_by_api_key(alpha.api_key)
    assert type(model) is ClientModel
    assert (model.id, model.name, model.secret) == (alpha.id, "alpha", secret_of(alpha.api_key))


# Every key that must not resolve, built from the world, with the message it ends in
# and the class of the exception's cause (None: raised by the library itself).
def _malformed(world, make_key, segment):
    alpha = world["alpha"]
    secret = secret_of(alpha.api_key)
    good_id = segment(alpha.id)
    return [
        ("None", None, "'NoneType' object is not subscriptable", TypeError),
        ("empty", "", "Invalid API Key.", None),
        ("too short", "sk-client", "Invalid API Key.", None),
        ("prefix only", "sk-client-", "Invalid API Key.", None),
        ("missing the name segment", f"sk-client-{good_id}.{secret}", "Invalid API Key.", None),
        ("missing two segments", f"sk-client-{good_id}", "Invalid API Key.", None),
        ("empty segments", "sk-client-..", "badly formed hexadecimal UUID string", ValueError),
        ("bad base64 in the id", f"sk-client-{good_id}A.{segment('alpha')}.{secret}",
         "Invalid base64-encoded string: number of data characters (49) cannot be 1 more than "
         "a multiple of 4", binascii.Error),
        ("bad base64 in the name", f"sk-client-{good_id}.Y.{secret}",
         "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than "
         "a multiple of 4", binascii.Error),
        ("non-ASCII segment", f"sk-client-{good_id}.ñ.{secret}",
         "string argument should contain only ASCII characters", ValueError),
        ("id not UTF-8", f"sk-client-_w.{segment('alpha')}.{secret}",
         "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", UnicodeDecodeError),
        ("id not a UUID", make_key("alpha", "alpha", secret), "badly formed hexadecimal UUID string",
         ValueError),
        ("unknown id", make_key(uuid.uuid4(), "alpha", secret), "Invalid API Key.", None),
        ("wrong secret", make_key(alpha.id, "alpha", secret[:-1] + ("x" if secret[-1] != "x" else "y")),
         "Invalid API Key.", None),
        ("secret of another client", make_key(alpha.id, "alpha", secret_of(world["beta"].api_key)),
         "Invalid API Key.", None),
        ("inactive client", world["gone"].api_key, "Invalid API Key.", None),
    ]


MALFORMED_CASES = ["None", "empty", "too short", "prefix only", "missing the name segment",
                   "missing two segments", "empty segments", "bad base64 in the id",
                   "bad base64 in the name", "non-ASCII segment", "id not UTF-8", "id not a UUID",
                   "unknown id", "wrong secret", "secret of another client", "inactive client"]


@pytest.mark.parametrize("case", MALFORMED_CASES)
def test_keys_that_do_not_resolve(world, make_key, segment, case):
    [(_, key, message, cause)] = [c for c in _malformed(world, make_key, segment) if c[0] == case]
    service = world["service"]
    for lookup in (service.get_client_id_by_api_key, service.get_client_by_api_key,
                   lambda k: service.update_client(k, "renamed", True)):
        with pytest.raises(Exception) as info:
            lookup(key)
        exc = info.value
        assert type(exc) is InvalidClientException, (case, exc)
        assert str(exc) == message
        assert exc.status_code == 404
        assert (type(exc.__cause__) if exc.__cause__ is not None else None) is cause
    # A refused update stored nothing.
    assert {c.name for c in service.get_client_list()} == {"alpha", "beta"}


def test_an_extra_segment_is_ignored(world):
    service, alpha = world["service"], world["alpha"]
    assert service.get_client_id_by_api_key(alpha.api_key + ".extra") == alpha.id


def test_get_client_by_id(world):
    service = world["service"]
    assert service.get_client_by_id(world["beta"].id).name == "beta"
    for client_id in (world["gone"].id, uuid.uuid4()):
        with pytest.raises(InvalidClientException) as info:
            service.get_client_by_id(client_id)
        assert str(info.value) == "Client not found." and info.value.__cause__ is None


def test_get_client_list_rebuilds_every_active_key(world):
    listed = world["service"].get_client_list()
    assert all(type(c) is Client for c in listed)
    by_name = {c.name: c for c in listed}
    assert set(by_name) == {"alpha", "beta"}
    for name in ("alpha", "beta"):
        assert by_name[name].api_key == world[name].api_key
        assert by_name[name].created_at == world[name].created_at
    assert by_name["beta"].can_get_integrations is True


def test_get_client_list_is_empty_without_active_clients(client_repository):
    assert ClientAwareService(client_repository).get_client_list() == []


def test_update_with_nothing_to_change_still_writes(memory_repository):
    client_id = memory_repository.add(name="host", secret="s" * 43)
    key = ClientHelper().build_api_key(ClientModel(**memory_repository.rows[client_id]))
    updated = ClientAwareService(memory_repository).update_client(key, None, None)
    assert memory_repository.calls[-1] == "update_client"
    assert (updated.name, updated.can_get_integrations, updated.api_key) == ("host", False, key)


@pytest.mark.parametrize(
    ("name", "flag", "expected_name", "expected_flag"),
    [
        ("   ", None, "alpha", False),
        ("", None, "alpha", False),
        (" new name ", None, " new name ", False),
        ("alpha", True, "alpha", True),
        (None, True, "alpha", True),
        ("renamed", False, "renamed", False),
    ],
)
def test_update_client(world, segment, name, flag, expected_name, expected_flag):
    service, alpha = world["service"], world["alpha"]
    updated = service.update_client(alpha.api_key, name, flag)
    assert type(updated) is Client
    assert (updated.name, updated.can_get_integrations) == (expected_name, expected_flag)
    stored = world["repository"].get_client_by_id(alpha.id)
    assert (stored.name, stored.can_get_integrations) == (expected_name, expected_flag)
    assert updated.api_key.split(".")[1] == segment(expected_name)
    assert secret_of(updated.api_key) == secret_of(alpha.api_key)
    # Both the key used before and the one returned resolve to the same client.
    assert service.get_client_id_by_api_key(alpha.api_key) == alpha.id
    assert service.get_client_id_by_api_key(updated.api_key) == alpha.id


def test_update_to_a_taken_name_changes_nothing(world):
    service, alpha = world["service"], world["alpha"]
    with pytest.raises(ValueError) as info:
        service.update_client(alpha.api_key, "beta", True)
    assert type(info.value) is ValueError
    assert str(info.value) == "Client update failed due to constraint or data error."
    stored = world["repository"].get_client_by_id(alpha.id)
    assert (stored.name, stored.can_get_integrations) == ("alpha", False)


def test_a_client_deactivated_between_the_reads_is_not_found(memory_repository):
    client_id = memory_repository.add()
    key = ClientHelper().build_api_key(ClientModel(**memory_repository.rows[client_id]))
    original = memory_repository.get_client_by_id
    reads = []

    def second_read_finds_nothing(cid):
        reads.append(cid)
        return original(cid) if len(reads) == 1 else None

    memory_repository.get_client_by_id = second_read_finds_nothing
    with pytest.raises(InvalidClientException) as info:
        ClientAwareService(memory_repository).get_client_by_api_key(key)
    assert str(info.value) == "Client not found." and len(reads) == 2


def test_repository_failures_pass_unchanged(unreachable_data_store, make_key):
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository,
    )

    service = ClientAwareService(SqlAlchemyClientRepository(unreachable_data_store))
    with pytest.raises(DatabaseConnectionException):
        service.get_client_id_by_api_key(make_key(uuid.uuid4(), "n", "s"))
    with pytest.raises(DatabaseConnectionException):
        service.get_client_list()


def test_a_host_repository_serves_all_three_services(memory_repository):
    created = CreateClientService(memory_repository).create_client("host-made", True)
    assert VerifyClientService(memory_repository).is_api_key_valid(created.api_key) is True
    service = ClientAwareService(memory_repository)
    assert service.get_client_id_by_api_key(created.api_key) == created.id
    assert [c.api_key for c in service.get_client_list()] == [created.api_key]
    renamed = service.update_client(created.api_key, "host-renamed", None)
    assert renamed.name == "host-renamed" and renamed.can_get_integrations is True
    assert service.get_client_by_api_key(renamed.api_key).name == "host-renamed"
