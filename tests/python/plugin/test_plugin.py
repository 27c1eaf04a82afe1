"""Plugin: handler declaration, registry binding and injection before __init__."""

import inspect
from typing import Callable, Optional, Type

import pytest

from vemo_core.plugin.handler import PluginHandler
from vemo_core.plugin.plugin import Plugin
from vemo_core.plugin.registry import ServiceRegistry


class H(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass


class G(H):
    pass


class Clock:
    pass


class Named(Plugin):
    name = "named"
    description = "a plugin"
    version = "1.0"


def test_shape():
    assert Plugin.__bases__ == (object,) and type(Plugin) is type
    assert Plugin.__annotations__ == {
        "name": str,
        "description": str,
        "version": str,
        "_handler_type": Optional[Type[PluginHandler]],
        "_registry": Optional[ServiceRegistry],
    }
    assert [k for k in vars(Plugin) if k in Plugin.__annotations__] == list(Plugin.__annotations__)
    assert all(getattr(Plugin, k) is None for k in Plugin.__annotations__)
    assert isinstance(inspect.getattr_static(Plugin, "__new__"), staticmethod)
    for name in ("get_handler_type", "for_handler", "set_registry"):
        assert isinstance(inspect.getattr_static(Plugin, name), classmethod), name
    assert isinstance(inspect.getattr_static(Plugin, "handler_type"), property)
    sig = inspect.signature(Plugin.for_handler)
    assert sig.parameters["handler_type"].annotation == Type[PluginHandler]
    assert sig.return_annotation == Callable[[Type["Plugin"]], Type["Plugin"]]
    assert inspect.signature(Plugin.get_handler_type).return_annotation == Optional[Type[PluginHandler]]
    assert inspect.signature(Plugin.set_registry).parameters["registry"].annotation is ServiceRegistry


@pytest.mark.parametrize(
    "attrs",
    [
        {},
        {"name": "", "description": "d", "version": "1"},
        {"name": "n", "description": None, "version": "1"},
        {"name": "n", "description": "d", "version": None},
        {"name": "n", "description": "d", "version": 0},
    ],
)
def test_missing_identity_is_refused_naming_the_class(attrs):
    cls = type("Incomplete", (Plugin,), attrs)
    with pytest.raises(ValueError) as info:
        cls()
    assert str(info.value) == (
        "Plugin class Incomplete must set name, description, and version as class attributes")


def test_direct_plugin_is_refused():
    with pytest.raises(ValueError, match="^Plugin class Plugin must set"):
        Plugin()


def test_identity_checks():
    plugin = Named()
    assert Plugin.__init__(plugin) is None

    class SetsOnSelf(Plugin):
        def __init__(self):
            self.name, self.description, self.version = "n", "d", "v"
            super().__init__()

    class SkipsSuper(Plugin):
        def __init__(self, *args, **kwargs):
            self.args = (args, kwargs)

    SetsOnSelf()
    assert SkipsSuper(1, x=2).args == ((1,), {"x": 2})


def test_arguments_reach_only_the_initialisers():
    with pytest.raises(TypeError, match=r"object\.__init__\(\) takes exactly one argument"):
        Named(size=3)
    with pytest.raises(TypeError, match=r"object\.__init__\(\) takes exactly one argument"):
        Named(3)

    class Sized(Named):
        def __init__(self, size, *, unit="cm"):
            super().__init__()
            self.size = (size, unit)

    assert Sized(3).size == (3, "cm")
    assert Sized(size=4, unit="mm").size == (4, "mm")


def test_for_handler_decorator():
    decorator = Plugin.for_handler(H)
    assert decorator.__name__ == "decorator"
    assert decorator.__qualname__ == "Plugin.for_handler.<locals>.decorator"
    sig = inspect.signature(decorator)
    assert sig.parameters["plugin_cls"].annotation == Type["Plugin"]

    class P(Named):
        pass

    assert decorator(P) is P
    assert P.__dict__["_handler_type"] is H
    # Not validated: anything is accepted on both sides.
    class NotAPlugin:
        pass

    assert Plugin.for_handler("anything")(NotAPlugin) is NotAPlugin
    assert NotAPlugin._handler_type == "anything"


def test_handler_type_resolution():
    class Undecorated(Named):
        pass

    assert Undecorated.get_handler_type() is None and Undecorated().handler_type is None

    @Plugin.for_handler(H)
    class B(Named):
        pass

    class P(B):
        pass

    assert P.get_handler_type() is H and P().handler_type is H
    Plugin.for_handler(G)(P)
    assert P.get_handler_type() is G and B.get_handler_type() is H

    class A(Named):
        pass

    class Multi(A, B):
        pass

    assert Multi.get_handler_type() is H

    class ANone(Named):
        _handler_type = None

    class MultiNone(ANone, B):
        pass

    assert MultiNone.get_handler_type() is None


def make_registry(**by_type):
    reg = ServiceRegistry()
    for key, value in by_type.items():
        reg.register(key, value)
    return reg


def test_injection_happens_before_init_and_follows_the_binding():
    reg = ServiceRegistry()
    clock = Clock()
    reg.register(Clock, clock)
    seen = {}

    class Base(Named):
        clock: Clock

        def __init__(self):
            seen[type(self).__name__] = self.__dict__.get("clock")
            super().__init__()

    class Child(Base):
        pass

    Base()
    assert seen["Base"] is None  # no binding anywhere: nothing injected
    Base.set_registry(reg)
    assert Base.__dict__["_registry"] is reg
    Base()
    Child()
    assert seen["Base"] is clock and seen["Child"] is clock  # bound on a base class
    Child.set_registry(None)
    seen.clear()
    Child()
    Base()
    assert seen == {"Child": None, "Base": clock}


def test_registry_str_entry_sets_the_identity_attributes():
    reg = ServiceRegistry()
    reg.register(str, "from registry")

    class Empty(Plugin):
        pass

    Empty.set_registry(reg)
    plugin = Empty()
    assert (plugin.name, plugin.description, plugin.version) == ("from registry",) * 3


def test_bound_value_without_inject_services_fails_on_creation():
    class P(Named):
        pass

    P.set_registry(object())
    with pytest.raises(AttributeError, match="inject_services"):
        P()
