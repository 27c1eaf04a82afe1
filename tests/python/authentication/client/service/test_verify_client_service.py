"""VerifyClientService: a key is valid when its secret matches the stored active
client named by its id; the secret is compared in constant time with results equal
to plain equality."""

from __future__ import annotations

import uuid

import pytest

from vemo_core.authentication.client.helper.helper import ClientHelper
from vemo_core.authentication.client.service import CreateClientService, VerifyClientService
from vemo_core.exception import InvalidClientException


def test_shape(memory_repository):
    assert VerifyClientService.__doc__ == "Service for verifying client API key."
    service = VerifyClientService(memory_repository)
    assert list(vars(service)) == ["client_repository", "client_helper"]
    assert type(service.client_helper) is ClientHelper


def test_a_created_key_is_valid(client_repository):
    created = CreateClientService(client_repository).create_client("alpha")
    service = VerifyClientService(client_repository)
    assert service.is_api_key_valid(created.api_key) is True
    assert service.verify_api_key(created.api_key) is None


def _changed(key: str, how: str) -> str:
    body, secret = key.rsplit(".", 1)
    if how == "last character":
        return f"{body}.{secret[:-1]}{'A' if secret[-1] != 'A' else 'B'}"
    if how == "letter case":
        flipped = next(i for i, c in enumerate(secret) if c.isalpha())
        return f"{body}.{secret[:flipped]}{secret[flipped].swapcase()}{secret[flipped + 1:]}"
    if how == "trailing line break":
        return key + "\n"
    if how == "empty":
        return body + "."
    raise AssertionError(how)


@pytest.mark.parametrize("how", ["last character", "letter case", "trailing line break", "empty"])
def test_a_changed_secret_is_not_valid(client_repository, how):
    created = CreateClientService(client_repository).create_client("alpha")
    service = VerifyClientService(client_repository)
    key = _changed(created.api_key, how)
    assert service.is_api_key_valid(key) is False
    with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$") as info:
        service.verify_api_key(key)
    assert info.value.status_code == 404


def test_the_name_segment_does_not_count(client_repository, make_key):
    created = CreateClientService(client_repository).create_client("alpha")
    parsed = ClientHelper().to_client(created.api_key)
    other = make_key(created.id, "some other name", parsed.secret)
    assert VerifyClientService(client_repository).is_api_key_valid(other) is True


def test_unknown_and_inactive_clients_are_not_valid(client_repository, make_key):
    created = CreateClientService(client_repository).create_client("alpha")
    stored = client_repository.get_client_by_id(created.id)
    service = VerifyClientService(client_repository)
    unknown = make_key(uuid.uuid4(), "alpha", stored.secret)
    client_repository.update_client(stored.model_copy(update={"is_active": False}))
    for key in (unknown, created.api_key):
        assert service.is_api_key_valid(key) is False
        with pytest.raises(InvalidClientException, match=r"^Invalid API Key\.$"):
            service.verify_api_key(key)


@pytest.mark.parametrize(
    ("key", "message"),
    [
        ("sk-client-a.b", "Invalid API Key."),
        ("", "Invalid API Key."),
        ("sk-client-bm90LWEtdXVpZA.YQ.s", "badly formed hexadecimal UUID string"),
        (None, "'NoneType' object is not subscriptable"),
    ],
)
def test_unparsable_keys_raise_rather_than_return_false(memory_repository, key, message):
    service = VerifyClientService(memory_repository)
    for call in (service.is_api_key_valid, service.verify_api_key):
        with pytest.raises(InvalidClientException) as info:
            call(key)
        assert str(info.value) == message
    assert memory_repository.calls == []  # nothing read for a key that does not parse


# (stored secret, presented secret): the verdict must be exactly `presented == stored`.
SECRET_PAIRS = [
    ("s3cret", "s3cret"),
    ("s3cret", "s3creT"),
    ("s3cret", "S3cret"),
    ("s3cret", "s3cre"),
    ("s3cret", "s3crett"),
    ("s3cret", ""),
    ("", ""),
    ("x" * 43, "x" * 42 + "y"),
    ("y" + "x" * 42, "x" * 43),
    ("sécret", "sécret"),
    ("sécret", "secret"),
    ("ab", "a\u0100"),  # equal length, different storage widths
    ("a\u0100", "a\u0100"),
    ("\U0001f511key", "\U0001f511key"),
    ("\U0001f511key", "\U0001f512key"),
    ("sec\x00ret", "sec\x00ret"),
    ("sec\x00ret", "sec\x00reu"),
    ("\udc80", "\udc80"),  # lone surrogates compare as text, never crash
    ("\udc80", "\\udc80"),
]


@pytest.mark.parametrize(("stored", "presented"), SECRET_PAIRS)
def test_secret_comparison_agrees_with_equality(memory_repository, make_key, stored, presented):
    client_id = memory_repository.add(secret=stored)
    service = VerifyClientService(memory_repository)
    assert service.is_api_key_valid(make_key(client_id, "host", presented)) is (presented == stored)


def test_a_host_repository_returning_other_objects_gets_plain_equality(memory_repository, make_key):
    class Secret(str):
        def __eq__(self, other):
            return str.lower(self) == str.lower(other)

        __hash__ = str.__hash__

    class Stored:
        is_active = True
        secret = Secret("ABC")

    memory_repository.get_client_by_id = lambda client_id: Stored()
    service = VerifyClientService(memory_repository)
    assert service.is_api_key_valid(make_key(uuid.uuid4(), "n", "abc")) is True
    Stored.is_active = 0
    assert service.is_api_key_valid(make_key(uuid.uuid4(), "n", "abc")) == 0


def test_verify_calls_is_api_key_valid_of_the_instance(memory_repository):
    class AlwaysValid(VerifyClientService):
        def is_api_key_valid(self, client_api_key):
            return True

    assert AlwaysValid(memory_repository).verify_api_key("anything") is None
