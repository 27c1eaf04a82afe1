"""Adversarial input against user creation: what a failing write shows."""

from __future__ import annotations

import logging

import pytest

from vemo_core.exception import DatabaseConnectionException


def test_a_failed_user_write_shows_no_secret(stack, api_key, caplog):
    # An identifier this long passes the lookup but breaks the identifier index on
    # insert, so the write itself fails after the secret was made and hashed.
    caplog.set_level(logging.DEBUG)
    with pytest.raises(DatabaseConnectionException) as err:
        stack.create_user.create_user(api_key, "x" * (1 << 20))
    shown = [str(err.value)] + [r.getMessage() for r in caplog.records]
    assert not [text for text in shown if "$argon2" in text or "sk-user-" in text]
