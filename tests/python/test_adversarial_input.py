"""Adversarial input against the built modules: subclasses of the builtin types, text
with lone surrogates, and host objects whose __eq__, __hash__ or __str__ raise.

Every call must end as the plain Python algorithm ends (the same result, or the same
error class and text), and never in a crash or a SystemError. The JSON helpers meet
the same input in their own tests (tests/python/helpers/test_json.py)."""

from __future__ import annotations

import asyncio
import base64
import enum
import json
import logging
from collections import OrderedDict
from datetime import datetime

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vemo_core import Plugin, PluginHandler, PluginManager
from vemo_core.authentication.common.base64_helper import decode_base64, encode_base64
from vemo_core.authentication.security import EncryptionManager
from vemo_core.cache.interface import CacheService
from vemo_core.services.config import ConfigService

# ------------------------------------------------------------------------ hostile values

ARMED = [False]  # host code raises only while the library is being called


class Boom(Exception):
    pass


class RaisingEq:
    """Hashable; all instances collide, so lookups compare them, and comparing raises."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if ARMED[0]:
            raise Boom(f"eq {self.name}")
        return self is other

    def __repr__(self):
        return f"RaisingEq({self.name})"


class RaisingHash:
    def __hash__(self):
        raise Boom("hash")


class RaisingStr:
    def __str__(self):
        raise Boom("str")


class Text(str):
    pass


class Loud(str):
    def __str__(self):
        return self.upper()


class Word(enum.StrEnum):
    CAMEL = "camelCase"
    DOTTED = "a.b"


class Number(enum.IntEnum):
    ONE = 1


class Mapping(dict):
    pass


class Sequence(list):
    pass


class Pair(tuple):
    pass


SURROGATES = st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF)
TEXT = st.text(st.sampled_from("aBcXy._ 0é") | SURROGATES, max_size=8)
TEXTS = TEXT | TEXT.map(Text) | TEXT.map(Loud) | st.sampled_from(list(Word))
KEYS = TEXTS | st.integers(-2, 2) | st.builds(RaisingEq, st.sampled_from("pq"))
ATOMS = (st.none() | st.booleans() | st.integers(-3, 3) | st.floats(allow_nan=False)
         | TEXTS | st.just(Number.ONE) | st.binary(max_size=3) | st.builds(RaisingStr)
         | st.builds(RaisingHash) | st.builds(RaisingEq, st.sampled_from("rs"))
         | st.just(datetime(2024, 1, 2, 3, 4, 5)))
DATA = st.recursive(
    ATOMS,
    lambda inner: st.lists(inner, max_size=3) | st.lists(inner, max_size=3).map(Sequence)
    | st.lists(inner, max_size=3).map(Pair) | st.dictionaries(KEYS, inner, max_size=3)
    | st.dictionaries(KEYS, inner, max_size=3).map(Mapping)
    | st.dictionaries(KEYS, inner, max_size=3).map(OrderedDict),
    max_leaves=12,
)


def outcome(fn, *args):
    ARMED[0] = True
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        assert not isinstance(exc, SystemError), exc
        return ("error", type(exc), str(exc))
    finally:
        ARMED[0] = False


def agree(ours, plain, *args):
    assert outcome(ours, *args) == outcome(plain, *args)


# ----------------------------------------------------------- the plain algorithms

def encode(value):
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().strip("=")


def decode(text):
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


def build_key(namespace, *args):
    return "::".join([namespace, *map(str, args)]) if args else namespace


# ---------------------------------------------------------------------------- fuzzing

@settings(max_examples=300)
@given(TEXTS | ATOMS, st.lists(ATOMS, max_size=3))
def test_key_codecs_agree_with_the_plain_algorithms(value, args):
    agree(encode_base64, encode, value)
    agree(decode_base64, decode, value)
    if isinstance(value, str):
        agree(CacheService.build_key, build_key, value, *args)


@settings(max_examples=200)
@given(TEXTS)
def test_configuration_reads_hostile_text(value):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr("os.environ", {"KEY": value})
        for getter in (ConfigService.get_string, ConfigService.get_int, ConfigService.get_float,
                       ConfigService.get_bool, ConfigService.get_list, ConfigService.require):
            outcome(getter, "KEY")
        outcome(ConfigService.require_as, "KEY", int)


@settings(max_examples=150)
@given(DATA)
def test_encryption_takes_hostile_values(encryption, data):
    manager, lines = encryption
    lines.clear()
    result = outcome(manager.encrypt, data)
    if result[0] == "ok" and result[1]:
        text = json.dumps(data, sort_keys=True) if isinstance(data, dict) else str(data)
        assert outcome(manager.decrypt, result[1]) == ("ok", text)
    elif result[0] == "error":
        assert lines == [f"Failed to encrypt auth data: {result[2]}"]
    outcome(manager.decrypt, data)


@settings(max_examples=60)
@given(st.lists(TEXTS.filter(len), min_size=3, max_size=3, unique_by=str))
def test_plugins_with_hostile_names(plugin_manager, texts):
    name, description, version = texts

    class Named(Plugin):
        pass

    Named.name, Named.description, Named.version = name, description, version
    plugin_cls = Plugin.for_handler(Handler)(Named)
    plugin_manager.register_plugin(plugin_cls)
    assert plugin_manager.get_plugin(name).version is version
    asyncio.run(plugin_manager.aregister_plugin(plugin_cls))
    assert plugin_manager.get_plugin(name).description is description


# ---------------------------------------------------------------------------- fixtures

class Handler(PluginHandler):
    create_injections = classmethod(lambda cls, instance: {})
    initialize_plugin = classmethod(lambda cls, instance, plugin: None)


class Lines(logging.Handler):
    def __init__(self, lines):
        super().__init__()
        self.lines = lines

    def emit(self, record):
        self.lines.append(record.getMessage())


@pytest.fixture(scope="module")
def encryption():
    """The manager under fixed variables, and the lines its logger writes."""
    lines = []
    logger = logging.getLogger("vemo_core.authentication.security.encryption_manager")
    handler = Lines(lines)
    logger.addHandler(handler)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"fuzz-password").decode())
        mp.setenv("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(b"fuzz-salt-0123").decode())
        EncryptionManager._reset_singleton()
        manager = EncryptionManager()
        lines.clear()
        yield manager, lines
        EncryptionManager._reset_singleton()
    logger.removeHandler(handler)


@pytest.fixture(scope="module")
def plugin_manager(tmp_path_factory):
    logging.getLogger().setLevel(logging.WARNING)
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(tmp_path_factory.mktemp("fuzz"))
        mp.setattr(PluginManager, "_instance", None)
        yield PluginManager(handlers=[Handler()])
