"""ServiceRegistry: services by type, injected into annotated attributes."""

import inspect
from typing import List, Optional, Type

import pytest

import vemo_core.plugin.registry as registry_module
from vemo_core.plugin.registry import ServiceRegistry


class A:
    pass


class B1(A):
    pass


class B2(A):
    pass


class D:
    pass


def target_of(**annotations):
    """An object whose class declares the given annotations."""
    cls = type("Target", (), {"__annotations__": dict(annotations)})
    return cls()


def registry_with(*entries):
    reg = ServiceRegistry()
    for key, value in entries:
        reg.register(key, value)
    return reg


def test_shape():
    assert registry_module.__doc__ == (
        "Service registry for core services that can be injected into plugins.")
    T = registry_module.T
    assert T.__name__ == "T" and T.__bound__ is None
    assert ServiceRegistry.__bases__ == (object,)
    assert ServiceRegistry.__doc__ == "Registry for core services that can be injected into plugins."
    own = {k for k in vars(ServiceRegistry) if not k.startswith("__")}
    assert own == {"register", "get", "inject_services"}
    assert not hasattr(ServiceRegistry, "__annotations__") or ServiceRegistry.__annotations__ == {}
    sig = inspect.signature(ServiceRegistry.register)
    assert sig.parameters["service_type"].annotation == Type[T]
    assert sig.parameters["instance"].annotation is T
    assert sig.return_annotation is None
    assert inspect.signature(ServiceRegistry.get).return_annotation is T
    a, b = ServiceRegistry(), ServiceRegistry()
    assert a._services == {} and a._services is not b._services


def test_register_keeps_insertion_order_and_replaces_in_place():
    reg = registry_with((B1, 1), (B2, 2), ("db", None))
    reg.register(B1, 3)
    assert list(reg._services.items()) == [(B1, 3), (B2, 2), ("db", None)]
    with pytest.raises(TypeError, match="unhashable"):
        reg.register([A], 1)
    assert len(reg._services) == 3


def test_get():
    factory = lambda: object()  # noqa: E731
    reg = registry_with((A, factory), (str, "text"), ("db", None))
    assert reg.get(A) is factory  # returned as registered, not called
    assert reg.get("db") is None
    with pytest.raises(TypeError) as info:
        reg.get(str)
    assert str(info.value) == "Built-in type str cannot be injected. Pass this value directly instead."
    with pytest.raises(KeyError) as info:
        reg.get(D)
    assert info.value.args == ("Service D not registered",)
    with pytest.raises(KeyError) as info:
        reg.get("cache")
    assert info.value.args == ("Service cache not registered",)


class Callable_:
    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        return ("called", self.calls)


INSTANCE_A = A()
INSTANCE_B1 = B1()
INSTANCE_B2 = B2()
CALLABLE = Callable_()


@pytest.mark.parametrize(
    "entries, annotation, expected",
    [
        # An exact key wins over an earlier subclass key.
        ([(B1, INSTANCE_B1), (A, INSTANCE_A)], A, INSTANCE_A),
        # The first subclass key, in insertion order, serves a base annotation.
        ([(B1, INSTANCE_B1), (B2, INSTANCE_B2)], A, INSTANCE_B1),
        ([(B2, INSTANCE_B2), (B1, INSTANCE_B1), (B2, "again")], A, "again"),
        # A base key never serves its subclass.
        ([(A, INSTANCE_A)], B1, "<unset>"),
        # Generic aliases: by exact key, else by a key whose origin subclasses the hint's.
        ([(List[A], "exact"), (list, "plain")], List[A], "exact"),
        ([(list, "plain")], List[A], "plain"),
        ([(List[D], "other args")], List[A], "other args"),
        # Unions: only an equal key.
        ([(A, INSTANCE_A)], Optional[A], "<unset>"),
        ([(A, INSTANCE_A)], A | None, "<unset>"),
        ([(A, INSTANCE_A), (Optional[A], "opt")], Optional[A], "opt"),
        ([(A | None, "pipe")], A | None, "pipe"),
        # A string key takes part in exact lookups only.
        ([("A", "by text")], A, "<unset>"),
        # Everything subclasses object: the first class-like key serves it.
        ([("db", 1), (D, "d"), (A, INSTANCE_A)], object, "d"),
        # A class is set as itself; a callable instance is called.
        ([(A, B1)], A, B1),
        ([(A, CALLABLE)], A, ("called", 1)),
        # None under the exact key: a subclass key before it serves, else nothing.
        ([(B1, INSTANCE_B1), (A, None)], A, INSTANCE_B1),
        ([(A, None), (B1, INSTANCE_B1)], A, "<unset>"),
        # A factory returning None sets None.
        ([(A, lambda: None)], A, None),
    ],
)
def test_injection_rules(entries, annotation, expected):
    CALLABLE.calls = 0
    target = target_of(service=annotation)
    assert registry_with(*entries).inject_services(target) is None
    assert target.__dict__.get("service", "<unset>") == expected


def test_factory_runs_at_every_injection():
    made = []
    reg = registry_with((A, lambda: made.append(A()) or made[-1]))
    first, second = target_of(a=A), target_of(a=A)
    reg.inject_services(first)
    reg.inject_services(second)
    assert len(made) == 2 and first.a is made[0] and second.a is made[1]


def test_hints_come_from_the_class_and_its_bases():
    class Base:
        a: A
        note: str = "class default"

    class Child(Base):
        d: D

    reg = registry_with((str, "injected"), (A, INSTANCE_A), (D, "d"))
    obj = Child()
    obj.d = "own value"
    reg.inject_services(obj)
    assert vars(obj) == {"a": INSTANCE_A, "note": "injected", "d": "d"}


def test_string_annotations_are_evaluated():
    reg = registry_with((A, INSTANCE_A))
    obj = target_of(a="A")
    obj.__class__.__module__ = __name__
    reg.inject_services(obj)
    assert obj.a is INSTANCE_A
    # Evaluated even for an empty registry, so a dangling name fails.
    with pytest.raises(NameError):
        ServiceRegistry().inject_services(target_of(x="NoSuchName"))


def test_unannotated_target_is_left_unchanged():
    class Plain:
        pass

    obj = Plain()
    registry_with((A, INSTANCE_A)).inject_services(obj)
    assert vars(obj) == {}


def test_failures_keep_what_was_set_before():
    def boom():
        raise RuntimeError("factory failed")

    reg = registry_with((A, INSTANCE_A), (D, boom))
    obj = target_of(a=A, d=D, later=A)
    with pytest.raises(RuntimeError, match="factory failed"):
        reg.inject_services(obj)
    assert vars(obj) == {"a": INSTANCE_A}


def test_unhashable_hint_is_the_dictionary_error():
    import typing

    class Unhashable:
        __hash__ = None

    obj = target_of(a=A, bad=typing.Annotated[A, "meta"])  # Annotated is stripped: fine
    registry_with((A, INSTANCE_A)).inject_services(obj)
    assert obj.bad is INSTANCE_A
    obj = target_of(a=A, bad=Unhashable())
    with pytest.raises(TypeError, match="unhashable"):
        registry_with((A, INSTANCE_A)).inject_services(obj)
    assert obj.a is INSTANCE_A
