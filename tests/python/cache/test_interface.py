"""vemo_core.cache.interface: the cache contract and the key format."""

import inspect
import typing
import uuid

import pytest

from vemo_core.cache import CacheService, RedisCacheService
import vemo_core.cache.interface as interface


@pytest.mark.parametrize(
    ("namespace", "args", "key"),
    [
        ("token", (), "token"),
        ("token", (7, "ab", None), "token::7::ab::None"),
        ("a", ("b::c",), "a::b::c"),  # the separator is not escaped ...
        ("a", ("b", "c"), "a::b::c"),  # ... so these two keys collide
        ("a", ("",), "a::"),
        ("", ("x",), "::x"),
        ("n", (1.5, True, b"x"), "n::1.5::True::b'x'"),
    ],
)
def test_build_key_joins_namespace_and_str_of_each_argument(namespace, args, key):
    assert CacheService.build_key(namespace, *args) == key


@pytest.mark.parametrize("namespace", ["", "token", 42, None, ("t",)])
def test_build_key_without_arguments_returns_the_namespace_itself(namespace):
    assert CacheService.build_key(namespace) is namespace


@pytest.mark.parametrize("namespace", [42, None, b"token"])
def test_build_key_with_arguments_needs_a_text_namespace(namespace):
    with pytest.raises(TypeError):
        CacheService.build_key(namespace, "x")


def test_build_key_passes_on_the_error_of_str():
    class Unprintable:
        def __str__(self):
            raise LookupError("no text")

    with pytest.raises(LookupError, match="no text"):
        CacheService.build_key("n", 1, Unprintable())


def test_token_key_from_uuids_matches_their_canonical_text():
    client, user, token = uuid.uuid4(), uuid.uuid4(), uuid.uuid4()
    key = CacheService.build_key("token", client, user, token)
    assert len(key) == 119
    assert key == CacheService.build_key("token", str(client), str(user), str(token))
    assert key == f"token::{client}::{user}::{token}"


def test_build_key_is_the_same_on_classes_and_instances():
    service = RedisCacheService(host="127.0.0.1", port=1)  # opens no connection
    args = ("token", 1, "u", None)
    expected = "token::1::u::None"
    for owner in (CacheService, RedisCacheService, CacheService(), service):
        assert owner.build_key(*args) == expected
    assert RedisCacheService.build_key is CacheService.build_key
    assert "build_key" not in vars(RedisCacheService)


def test_the_contract_does_nothing_and_stores_nothing():
    cache = CacheService()
    assert cache.set("k", "v") is None
    assert cache.set("k", "v", ttl=5) is None
    assert cache.get("k") is None
    assert cache.get("k", clazz=dict) is None
    assert cache.delete("k") is None
    with pytest.raises(TypeError):
        cache.get()


def test_subclass_inherits_the_operations_it_leaves_out():
    class OnlyGet(CacheService):
        def get(self, key, clazz=None):
            return "got " + key

    cache = OnlyGet()
    assert cache.get("k") == "got k"
    assert cache.set("k", "v") is None
    assert cache.delete("k") is None


def test_contract_class_and_module_shape():
    assert type(CacheService) is type
    assert CacheService.__bases__ == (object,)
    assert CacheService.__doc__ == "Cache interface template."
    assert [n for n in vars(CacheService) if not n.startswith("__")] == [
        "build_key", "set", "get", "delete"]
    assert isinstance(inspect.getattr_static(CacheService, "build_key"), staticmethod)
    assert interface.__doc__.splitlines()[0] == "Caching Interface."
    assert not hasattr(interface, "__all__")
    assert isinstance(interface.T, typing.TypeVar) and interface.T.__name__ == "T"
    assert (interface.Any, interface.Type, interface.TypeVar) == (
        typing.Any, typing.Type, typing.TypeVar)


def test_signatures_of_the_contract():
    T = interface.T
    sig = inspect.signature
    assert str(sig(CacheService.build_key)) == "(namespace: str, *args: Any) -> str"
    assert str(sig(CacheService.set)) == "(self, key: str, value: str, ttl: int | None = None)"
    get = sig(CacheService.get)
    assert list(get.parameters) == ["self", "key", "clazz"]
    assert get.parameters["clazz"].annotation == (typing.Type[T] | None)
    assert get.parameters["clazz"].default is None
    assert get.return_annotation == (T | None)
    assert str(sig(CacheService.delete)) == "(self, key: str) -> None"
