"""Adversarial cache entries on the verification path."""

from __future__ import annotations

import json

import pytest


@pytest.mark.parametrize("raw", ["[]", '"text"', "null", "5"])
def test_an_entry_that_is_no_object_fails_as_reading_is_revoked(verify_service, api_key, issued,
                                                                state, raw):
    state.set_entry(raw=raw)
    with pytest.raises(TypeError) as err:
        verify_service.verify_token_and_get_user_id(api_key, issued.token)
    with pytest.raises(TypeError) as expected:
        json.loads(raw)["is_revoked"]
    assert str(err.value) == str(expected.value)
