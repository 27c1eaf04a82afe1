"""InvalidClientNameException: a VemoException with status code 400, importable only
from its module."""

from __future__ import annotations

import pytest

import vemo_core.authentication.client.exception as package
from vemo_core.authentication.client.exception.base import InvalidClientNameException
from vemo_core.exception import VemoException


@pytest.mark.parametrize(("args", "text"), [((), "Client authentication failed"),
                                            (("Name taken",), "Name taken")])
def test_message_and_status_code(args, text):
    exc = InvalidClientNameException(*args)
    assert isinstance(exc, VemoException)
    assert str(exc) == text and exc.args == (text,)
    assert exc.status_code == 400 and exc.extra_info is None
    with pytest.raises(VemoException):
        raise exc


def test_docstring_and_empty_package():
    assert InvalidClientNameException.__doc__ == "Exception raised for client authentication errors."
    assert not hasattr(package, "InvalidClientNameException")
