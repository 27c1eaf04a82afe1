"""PluginHandler: the abstract contract of host handler classes."""

import abc
import asyncio
import inspect
from typing import Any, Dict, Type

import pytest

from vemo_core.plugin.handler import PluginHandler


class OnlyInjections(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {}


class Complete(OnlyInjections):
    def __init__(self):
        self.seen = []

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.seen.append((cls, plugin))
        return "ignored"


def test_shape():
    assert PluginHandler.__bases__ == (abc.ABC,)
    assert PluginHandler.__abstractmethods__ == {"create_injections", "initialize_plugin"}
    for name in ("create_injections", "initialize_plugin", "ainitialize_plugin"):
        assert isinstance(inspect.getattr_static(PluginHandler, name), classmethod), name
    sig = inspect.signature(PluginHandler.create_injections)
    assert list(sig.parameters) == ["instance"]
    assert sig.parameters["instance"].annotation is Any
    assert sig.return_annotation == Dict[Type[Any], Any]
    for name in ("initialize_plugin", "ainitialize_plugin"):
        sig = inspect.signature(getattr(PluginHandler, name))
        assert [(p.name, p.annotation) for p in sig.parameters.values()] == [
            ("instance", Any), ("plugin", Any)]
        assert sig.return_annotation is None
    assert inspect.iscoroutinefunction(PluginHandler.ainitialize_plugin)
    assert asyncio.iscoroutinefunction(Complete.ainitialize_plugin)
    assert not inspect.iscoroutinefunction(PluginHandler.initialize_plugin)
    # The base bodies do nothing.
    assert PluginHandler.create_injections(None) is None
    assert PluginHandler.initialize_plugin(None, None) is None


@pytest.mark.parametrize("cls", [PluginHandler, OnlyInjections])
def test_missing_overrides_refuse_instantiation(cls):
    with pytest.raises(TypeError, match="Can't instantiate abstract class"):
        cls()


def test_inherited_ainitialize_calls_initialize_once():
    handler = Complete()
    coro = Complete.ainitialize_plugin(handler, "plugin")
    assert handler.seen == []  # nothing before the coroutine runs
    assert asyncio.run(coro) is None
    assert handler.seen == [(Complete, "plugin")]


def test_inherited_ainitialize_drops_a_coroutine_initializer():
    ran = []

    class AsyncInit(OnlyInjections):
        @classmethod
        async def initialize_plugin(cls, instance, plugin):
            ran.append(plugin)

    with pytest.warns(RuntimeWarning, match="never awaited"):
        assert asyncio.run(AsyncInit.ainitialize_plugin(AsyncInit(), "p")) is None
        import gc

        gc.collect()
    assert ran == []


def test_ainitialize_errors_reach_the_awaiter():
    class Failing(OnlyInjections):
        @classmethod
        def initialize_plugin(cls, instance, plugin):
            raise LookupError("init failed")

    with pytest.raises(LookupError, match="init failed"):
        asyncio.run(Failing.ainitialize_plugin(Failing(), "p"))
