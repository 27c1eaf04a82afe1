"""The domain exception hierarchy."""

import copy
import pickle

import pytest

from vemo_core.exception import base
from vemo_core.exception.base import NotFoundException, VemoException

SUBCLASSES = [
    ("UninitializedException", "Database adapter is not initialized.", 500,
     "Exception raised when database adapter is not initialized."),
    ("DatabaseConnectionException", "Database connection failed", 503,
     "Exception raised when database connection fails."),
    ("UnauthorizedException", "Unauthorized", 401, "Exception raised when user is unauthorized."),
    ("InvalidClientException", "Client not found", 404, "Exception raised when client is invalid."),
    ("UserAlreadyExistsException", "User already exists", 409,
     "Exception raised when user already exists."),
    ("NotFoundException", "Not found", 404, "Exception raised when a resource is not found."),
]


@pytest.mark.parametrize("name, message, code, doc", SUBCLASSES)
def test_subclass_defaults(name, message, code, doc):
    cls = getattr(base, name)
    assert cls.__bases__ == (VemoException,)
    assert cls.__module__ == "vemo_core.exception.base" and cls.__qualname__ == name
    assert cls.__doc__ == doc
    assert cls.__init__.__doc__.startswith("Initialize the exception.")
    for exc in (cls(), cls(message=message)):
        assert (str(exc), exc.args, exc.status_code, exc.extra_info) == (message, (message,), code, None)
        assert repr(exc) == f"{name}({message!r})"
    with pytest.raises(cls) as info:
        raise cls
    assert info.value.status_code == code and str(info.value) == message


def test_base_class():
    info = {"k": 1}
    exc = VemoException("boom", status_code=418, extra_info=info)
    assert exc.args == ("boom",) and exc.status_code == 418 and exc.extra_info is info
    assert str(exc) == "boom" and repr(exc) == "VemoException('boom')"
    assert not hasattr(exc, "message")
    assert VemoException(message="m", status_code="x").status_code == "x"  # nothing validated
    assert VemoException.__bases__ == (Exception,) and VemoException.__doc__ == "Base exception."
    assert base.__doc__.splitlines()[0] == "Base exception."
    assert not hasattr(base, "__all__")


@pytest.mark.parametrize(
    "message, text", [("", ""), (None, "None"), (42, "42"), (["a"], "['a']")]
)
def test_explicit_message_replaces_the_default(message, text):
    exc = NotFoundException(message)
    assert exc.args == (message,) and str(exc) == text


@pytest.mark.parametrize(
    "make",
    [
        lambda: VemoException("m"),
        lambda: VemoException("m", 400),
        lambda: VemoException("m", status_code=400, other=1),
        lambda: VemoException("m", status_code=400, extra_info=None, nope=2),
        lambda: NotFoundException("m", 404),
        lambda: NotFoundException(status_code=404),
        lambda: NotFoundException(extra_info={}),
    ],
)
def test_wrong_arguments_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


def test_catching():
    with pytest.raises(VemoException):
        raise base.InvalidClientException()
    with pytest.raises(base.InvalidClientException):
        try:
            raise base.InvalidClientException()
        except NotFoundException:  # both carry 404 but are unrelated
            pytest.fail("NotFoundException caught InvalidClientException")


def test_host_subclass():
    class PaymentRequired(VemoException):
        def __init__(self, message="pay"):
            super().__init__(message, status_code=402, extra_info={"plan": "pro"})

    exc = PaymentRequired()
    assert (exc.args, exc.status_code, exc.extra_info) == (("pay",), 402, {"plan": "pro"})
    assert isinstance(exc, VemoException)


@pytest.mark.parametrize("name", [row[0] for row in SUBCLASSES])
@pytest.mark.parametrize("clone", [lambda e: pickle.loads(pickle.dumps(e)), copy.copy, copy.deepcopy])
def test_copy_and_pickle_round_trip(name, clone):
    exc = getattr(base, name)("custom")
    exc.extra_info = {"changed": True}
    again = clone(exc)
    assert type(again) is type(exc)
    assert (again.args, again.status_code, again.extra_info) == (("custom",), exc.status_code, {"changed": True})


def test_base_instance_cannot_be_recreated_by_pickle():
    with pytest.raises(TypeError):
        pickle.loads(pickle.dumps(VemoException("m", status_code=1)))


def test_package_exports():
    import vemo_core.exception as pkg

    assert pkg.__doc__ == "Exception modules."
    assert pkg.__all__ == ["VemoException", "DatabaseConnectionException", "UnauthorizedException",
                           "InvalidClientException", "UserAlreadyExistsException"]
    for name in pkg.__all__:
        assert getattr(pkg, name) is getattr(base, name)
    namespace = {}
    exec("from vemo_core.exception import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(pkg.__all__)
    for name in ("NotFoundException", "UninitializedException"):
        with pytest.raises(ImportError):
            exec(f"from vemo_core.exception import {name}", {})
