"""Argon2id hashing: default costs, self-describing hash text, and a verify that answers
False instead of raising."""

from __future__ import annotations

import hashlib

import argon2
import pytest

import vemo_core.authentication.security.argon2 as argon2_module
from vemo_core.authentication.security.argon2 import Argon2PasswordHashService
from vemo_core.authentication.security.hash import PasswordHashService

SECRET = "user-secret-9f8e7d"


@pytest.fixture(scope="module")
def service():
    return Argon2PasswordHashService()


@pytest.fixture(scope="module")
def stored(service):
    return service.hash(SECRET)


def test_hash_is_salted_argon2id_at_the_dependencys_default_costs(service, stored):
    assert isinstance(service, PasswordHashService)
    again = service.hash(SECRET)
    assert again != stored
    params = argon2.extract_parameters(stored)
    defaults = argon2.PasswordHasher()
    assert params.type is argon2.Type.ID
    assert (params.time_cost, params.memory_cost, params.parallelism) == (
        defaults.time_cost, defaults.memory_cost, defaults.parallelism)
    assert service.verify(SECRET, stored) is True
    assert service.verify(SECRET, again) is True


def test_hash_errors_of_the_dependency_reach_the_caller(service):
    with pytest.raises(AttributeError):  # argon2-cffi's own error for a non-text secret
        service.hash(None)


def test_a_hash_made_with_other_costs_still_verifies(service):
    other = argon2.PasswordHasher(time_cost=1, memory_cost=8, parallelism=1).hash(SECRET)
    assert service.verify(SECRET, other) is True
    assert service.verify("wrong", other) is False


@pytest.mark.parametrize(
    ("password", "hashed"),
    [
        ("wrong-secret", "STORED"),
        ("", "STORED"),
        ("STORED", SECRET),  # arguments exchanged
        (SECRET, ""),
        (SECRET, SECRET),  # plain text
        (SECRET, hashlib.sha256(SECRET.encode()).hexdigest()),
        (SECRET, "$argon2id$v=19$m=65536,t=3,p=4$garbage"),
        (None, "STORED"),
        (SECRET, None),
        (SECRET, 12345),
    ],
)
def test_verify_answers_false_without_raising(service, stored, password, hashed):
    password = stored if password == "STORED" else password
    hashed = stored if hashed == "STORED" else hashed
    assert service.verify(password, hashed) is False


def test_verify_lets_interrupts_through(monkeypatch, service, stored):
    class Interrupted:
        def __init__(self, **kwargs):
            pass

        def verify(self, hashed, password):
            raise KeyboardInterrupt

    monkeypatch.setattr(argon2_module, "PasswordHasher", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        service.verify(SECRET, stored)


def test_each_call_builds_an_argon2id_hasher(monkeypatch, service):
    built = []

    class Recording(argon2.PasswordHasher):
        def __init__(self, **kwargs):
            built.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(argon2_module, "PasswordHasher", Recording)
    service.verify(SECRET, service.hash(SECRET))
    assert built == [{"type": argon2.Type.ID}, {"type": argon2.Type.ID}]
