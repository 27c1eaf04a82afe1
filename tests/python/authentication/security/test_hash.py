"""The password hash interface: abstract, with exactly `hash` and `verify`."""

from __future__ import annotations

import pytest

from vemo_core.authentication.security.hash import PasswordHashService


def test_the_interface_cannot_be_instantiated():
    assert PasswordHashService.__abstractmethods__ == frozenset({"hash", "verify"})
    with pytest.raises(TypeError):
        PasswordHashService()


def test_a_subclass_must_supply_both_operations():
    class HashOnly(PasswordHashService):
        def hash(self, password):
            return password[::-1]

    class Both(HashOnly):
        def verify(self, password, hashed_password):
            return self.hash(password) == hashed_password

    with pytest.raises(TypeError):
        HashOnly()
    service = Both()
    assert service.verify("abc", service.hash("abc")) is True
