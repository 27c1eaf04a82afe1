"""The toolkit's function type: binding, signatures, method behaviour."""

import abc
import inspect
import pickle
import types
from pathlib import Path

import pytest


def test_binds_every_parameter_kind(probe):
    assert probe.echo(1, 2, d="x") == (1, 2, 3, (), "x", 5, {})
    assert probe.echo(1, 2, 4, 6, 7, d="x", e=0, z=9) == (1, 2, 4, (6, 7), "x", 0, {"z": 9})
    assert probe.echo(1, b=2, d="x") == (1, 2, 3, (), "x", 5, {})
    # A positional-only name given by keyword lands in **kwargs.
    assert probe.echo(1, 2, d="x", a=7)[-1] == {"a": 7}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(1), "echo() missing 1 required positional argument: 'b'"),
        (lambda f: f(), "echo() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda f: f(1, 2), "echo() missing 1 required keyword-only argument: 'd'"),
        (lambda f: f(1, 2, b=3, d=""), "echo() got multiple values for argument 'b'"),
    ],
)
def test_binding_errors_word_like_the_interpreter(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe.echo)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f(1, 2, 3), "two() takes 2 positional arguments but 3 were given"),
        (lambda f: f(1, 2, z=3), "two() got an unexpected keyword argument 'z'"),
        (lambda f: f(1), "two() missing 1 required positional argument: 'y'"),
    ],
)
def test_errors_of_a_plain_function(probe, call, message):
    with pytest.raises(TypeError) as info:
        call(probe.two)
    assert str(info.value) == message


def test_signature_and_metadata(probe):
    sig = inspect.signature(probe.echo)
    assert str(sig) == "(a: int, /, b, c=3, *args, d: str, e=5, **kwargs) -> tuple"
    assert probe.echo.__name__ == "echo"
    assert probe.echo.__qualname__ == "echo"
    assert probe.echo.__module__ == "vemo_toolkit_probe"
    assert probe.echo.__doc__ == "Echo the bound arguments."
    assert probe.echo.__annotations__ == {"a": int, "d": str, "return": tuple}
    assert callable(probe.echo) and not inspect.isfunction(probe.echo)


def test_abstractmethod_and_coroutine_markers_can_be_set(probe):
    f = probe.fresh
    assert abc.abstractmethod(f) is f and f.__isabstractmethod__ is True
    assert inspect.iscoroutinefunction(probe.add_after)
    assert not inspect.iscoroutinefunction(probe.two)
    f.custom = 1
    assert f.__dict__["custom"] == 1


def test_data_slot_and_pickling_by_name(probe):
    assert probe.fresh() == "payload"
    assert pickle.loads(pickle.dumps(probe.two)) is probe.two


class TestMethods:
    def test_instance_static_class_methods_and_property(self, probe):
        class Concrete(probe.Base):
            must = None

        obj = Concrete(4)
        assert obj.made_by_new
        assert isinstance(probe.Base.describe.__get__(obj), types.MethodType)
        assert probe.Base.describe(obj) == "base:4"
        assert probe.Base.twice(3) == 6
        assert probe.Base.kind() == "Base" and Concrete.kind() == "Concrete"
        assert probe.Base.doubled.__get__(obj) == 8
        assert probe.Base.__module__ == "vemo_toolkit_probe"
        assert probe.Base.describe.__qualname__ == "Base.describe"
        assert probe.Base.__annotations__ == {"value": int}
        assert inspect.signature(probe.Base.__init__).parameters["value"].annotation is int

    def test_abstract_method_refuses_instantiation(self, probe):
        with pytest.raises(TypeError, match="abstract method 'must'"):
            probe.Base(1)

    def test_host_subclass_overrides_and_calls_super(self, probe):
        class Host(probe.Base):
            def must(self):
                return "done"

            def describe(self):
                return "host+" + super().describe()

        h = Host(5)
        assert h.made_by_new and h.value == 5
        assert h.describe() == "host+base:5"
        assert Host.kind() == "Host"
        assert h.doubled == 10
        assert inspect.signature(h.describe).parameters == {}
        assert str(inspect.signature(Host.__init__)) == "(self, value: int)"


REENTRY = """
import asyncio, sys, threading
sys.path.insert(0, {path!r})
import vemo_toolkit_probe as probe

sys.setrecursionlimit(1_000_000)

def through_functions():
    return probe.call_through(lambda: probe.catch_key_error(through_functions))

async def through_coroutines():
    return await probe.add_after(through_coroutines(), 1)

def run():
    try:
        {route}
    except RecursionError as exc:
        print(type(exc).__name__, exc)

threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("route", ["through_functions()", "asyncio.run(through_coroutines())"])
@pytest.mark.parametrize("stack", [0, 512 * 1024])
def test_endless_reentry_ends_in_recursion_error_not_a_crash(probe, run_python, route, stack):
    # The host lifted the recursion limit far beyond what the C stack holds:
    # the library's functions and coroutine steps refuse to go deeper.
    path = str(Path(probe.__file__).parent)
    done = run_python(REENTRY.format(path=path, route=route, stack=stack))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "RecursionError maximum recursion depth exceeded"
