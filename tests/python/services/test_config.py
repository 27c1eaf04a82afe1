"""ConfigService: typed getters over os.environ, read anew at every call."""

import inspect
import os
from typing import Optional, Type

import pytest

import vemo_core.services
import vemo_core.services.config as config_module
from vemo_core.services.config import ConfigService

KEY = "VEMO_TEST_CONFIG_VALUE"
UNSET = "VEMO_TEST_CONFIG_UNSET"
SENTINEL = object()


@pytest.fixture(autouse=True)
def _clean_env(monkeypatch):
    monkeypatch.delenv(KEY, raising=False)
    monkeypatch.delenv(UNSET, raising=False)


def test_module_and_class_shape():
    assert config_module.__doc__ == "Configuration service for accessing environment variables."
    assert vemo_core.services.__doc__ == "Services module for VEMO Core."
    assert vemo_core.services.__all__ == ["ConfigService"]
    assert vemo_core.services.ConfigService is ConfigService
    assert ConfigService.__bases__ == (object,)
    assert ConfigService.__doc__ == "Service for accessing environment variables with type conversion."
    assert ConfigService.__init__ is object.__init__
    for name in ("get_string", "get_int", "get_float", "get_bool", "get_list", "require", "require_as"):
        assert isinstance(inspect.getattr_static(ConfigService, name), staticmethod), name


def test_signatures_carry_the_annotations():
    U = config_module.U
    assert U.__name__ == "U" and U.__bound__ is None and U.__constraints__ == ()
    sig = inspect.signature(ConfigService.get_list)
    assert [(p.name, p.annotation, p.default) for p in sig.parameters.values()] == [
        ("key", str, inspect.Parameter.empty),
        ("separator", str, ","),
        ("default", Optional[list[str]], None),
    ]
    assert sig.return_annotation == Optional[list[str]]
    for name, t in (("get_string", str), ("get_int", int), ("get_float", float), ("get_bool", bool)):
        sig = inspect.signature(getattr(ConfigService, name))
        assert str(sig) == str(inspect.Signature(
            [inspect.Parameter("key", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=str),
             inspect.Parameter("default", inspect.Parameter.POSITIONAL_OR_KEYWORD, default=None,
                               annotation=Optional[t])],
            return_annotation=Optional[t]))
    assert inspect.signature(ConfigService.require).return_annotation is str
    sig = inspect.signature(ConfigService.require_as)
    assert sig.parameters["type_"].annotation == Type[U]
    assert sig.return_annotation is U


@pytest.mark.parametrize(
    "value, getter, args, expected",
    [
        # A variable set to empty text is set.
        ("", "get_string", (), ""),
        ("", "get_int", (SENTINEL,), SENTINEL),
        ("", "get_float", (SENTINEL,), SENTINEL),
        ("", "get_bool", (SENTINEL,), SENTINEL),
        ("", "get_list", (), [""]),
        (" 42 ", "get_int", (), 42),
        ("-1_000", "get_int", (), -1000),
        ("4.0", "get_int", (SENTINEL,), SENTINEL),
        ("4", "get_float", (), 4.0),
        ("1e3", "get_float", (), 1000.0),
        ("TRUE", "get_bool", (), True),
        ("On", "get_bool", (), True),
        ("1", "get_bool", (), True),
        ("Off", "get_bool", (), False),
        ("no", "get_bool", (), False),
        (" true", "get_bool", (SENTINEL,), SENTINEL),
        ("y", "get_bool", (SENTINEL,), SENTINEL),
        ("2", "get_bool", (SENTINEL,), SENTINEL),
        ("a, b,,c ", "get_list", (), ["a", "b", "", "c"]),
        ("a,", "get_list", (), ["a", ""]),
        ("x; y", "get_list", (";",), ["x", "y"]),
    ],
)
def test_getters(monkeypatch, value, getter, args, expected):
    monkeypatch.setenv(KEY, value)
    result = getattr(ConfigService, getter)(KEY, *args)
    assert result == expected and type(result) is type(expected)
    if expected is SENTINEL:
        assert result is SENTINEL


@pytest.mark.parametrize("getter", ["get_string", "get_int", "get_float", "get_bool", "get_list"])
def test_unset_gives_none_or_the_callers_own_default(getter):
    fn = getattr(ConfigService, getter)
    assert fn(UNSET) is None
    default = ["not", "copied"]
    assert fn(UNSET, default=default) is default
    assert ConfigService.get_int(UNSET, "x") == "x"


def test_every_call_reads_the_environment_anew(monkeypatch):
    service = ConfigService()
    assert service.get_int(KEY, 0) == 0
    monkeypatch.setenv(KEY, "7")
    assert service.get_int(KEY, 0) == 7
    os.environ[KEY] = "8"  # a direct write, as the .env loader makes
    assert ConfigService.get_int(KEY, 0) == 8
    monkeypatch.delenv(KEY)
    assert service.get_string(KEY) is None


def test_require(monkeypatch):
    with pytest.raises(ValueError) as info:
        ConfigService.require(UNSET)
    assert str(info.value) == f"Required environment variable {UNSET} is not set"
    monkeypatch.setenv(KEY, "")
    assert ConfigService.require(KEY) == ""


@pytest.mark.parametrize(
    "value, type_, expected",
    [
        ("", str, ""),
        ("12", int, 12),
        ("2.5", float, 2.5),
        ("Yes", bool, True),
        ("OFF", bool, False),
        ("a:b", lambda text: text.split(":"), ["a", "b"]),
    ],
)
def test_require_as_converts(monkeypatch, value, type_, expected):
    monkeypatch.setenv(KEY, value)
    assert ConfigService.require_as(KEY, type_) == expected


@pytest.mark.parametrize(
    "value, type_, name, cause_type",
    [
        ("", int, "int", ValueError),
        ("1.5", int, "int", ValueError),
        ("", bool, "bool", ValueError),
        ("maybe", bool, "bool", ValueError),
        ("x", float, "float", ValueError),
    ],
)
def test_require_as_conversion_error_chains_its_cause(monkeypatch, value, type_, name, cause_type):
    monkeypatch.setenv(KEY, value)
    with pytest.raises(ValueError) as info:
        ConfigService.require_as(KEY, type_)
    err = info.value
    assert str(err) == f"Environment variable {KEY} cannot be converted to {name}"
    assert type(err.__cause__) is cause_type and err.__suppress_context__
    if type_ is bool:
        assert err.__cause__.args == ()
    else:
        assert "could not convert" in str(err.__cause__) or "invalid literal" in str(err.__cause__)


def test_require_as_converter_errors(monkeypatch):
    class Oops(ValueError):
        pass

    def bad_value(text):
        raise Oops("nope")

    def bad_type(text):
        raise TypeError("wrong")

    monkeypatch.setenv(KEY, "v")
    with pytest.raises(ValueError) as info:
        ConfigService.require_as(KEY, bad_value)
    assert str(info.value) == f"Environment variable {KEY} cannot be converted to bad_value"
    assert type(info.value.__cause__) is Oops
    # Only ValueError is translated; anything else passes through unchanged.
    with pytest.raises(TypeError, match="^wrong$"):
        ConfigService.require_as(KEY, bad_type)


@pytest.mark.parametrize("type_", [str, int, bool, lambda t: t])
def test_require_as_unset_is_the_not_set_error_without_cause(type_):
    with pytest.raises(ValueError) as info:
        ConfigService.require_as(UNSET, type_)
    assert str(info.value) == f"Required environment variable {UNSET} is not set"
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_require_as_goes_through_the_class(monkeypatch):
    monkeypatch.setattr(ConfigService, "require", staticmethod(lambda key: "41"))
    assert ConfigService.require_as(UNSET, int) == 41
    monkeypatch.setattr(ConfigService, "get_bool", staticmethod(lambda key, default=None: None))
    with pytest.raises(ValueError, match="cannot be converted to bool"):
        ConfigService.require_as(UNSET, bool)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ConfigService.get_string(1),
        lambda: ConfigService.get_int(None),
        lambda: ConfigService.require(b"KEY"),
        lambda: ConfigService.require_as(3, int),
    ],
)
def test_non_text_key_is_the_environment_type_error(call):
    with pytest.raises(TypeError, match="str expected"):
        call()


def test_empty_separator_is_the_split_error(monkeypatch):
    monkeypatch.setenv(KEY, "a,b")
    with pytest.raises(ValueError, match="empty separator"):
        ConfigService.get_list(KEY, "")
    assert ConfigService.get_list(UNSET, "") is None


class Word(str):
    """Text whose equality the host defines: equal to "on" whatever it holds."""

    def __eq__(self, other):
        return other == "on" or str.__eq__(self, other)

    __hash__ = str.__hash__


class Shouting(str):
    def lower(self):
        return Word(str.lower(self))


@pytest.mark.parametrize("value", [Shouting("maybe"), Shouting("TRUE"), Shouting("Off"),
                                   Word("no"), "YES", "x"])
def test_get_bool_compares_subclasses_as_the_host_does(monkeypatch, value):
    monkeypatch.setattr(os, "environ", {KEY: value})
    lowered = value.lower()
    expected = (True if lowered in ("true", "yes", "1", "on")
                else False if lowered in ("false", "no", "0", "off") else SENTINEL)
    assert ConfigService.get_bool(KEY, SENTINEL) is expected
