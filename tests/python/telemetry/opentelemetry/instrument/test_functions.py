"""vemo_core.telemetry.opentelemetry.instrument.functions: tracing chosen functions and
methods of the host's code, and putting them back."""

from __future__ import annotations

import asyncio
import importlib
import inspect
import sys
import textwrap
import types
import uuid
from collections import OrderedDict, defaultdict

import pytest
from opentelemetry import trace
from opentelemetry.instrumentation.instrumentor import BaseInstrumentor
from opentelemetry.trace import StatusCode

import vemo_core.telemetry.opentelemetry.instrument.functions as functions
from vemo_core.telemetry.opentelemetry.instrument.functions import VEMOFunctionsInstrumentor

SCOPE = "vemo_core.telemetry.opentelemetry.instrument.functions"

TARGET_SOURCE = textwrap.dedent('''
    import asyncio
    import functools

    CALLS = []
    LOG = []
    FAILURE = ValueError("boom")

    def add(a, b=0):
        CALLS.append((a, b))
        return a + b

    def echo(*args, **kwargs):
        CALLS.append(args)
        return args[0] if args else None

    def nothing():
        return None

    def fail():
        raise FAILURE

    def throw(exc):
        raise exc

    def numbers(n):
        yield from range(n)

    def outer(x):
        return inner(x) + 1

    def inner(x):
        return x * 2

    async def aadd(a, b=0):
        await asyncio.sleep(0)
        CALLS.append((a, b))
        return a + b

    async def afail():
        await asyncio.sleep(0)
        raise FAILURE

    def logged(fn):
        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            LOG.append(fn.__name__)
            return fn(*args, **kwargs)
        return wrapper

    @logged
    def decorated(x):
        return x

    class Base:
        def method(self, x):
            return x

        @staticmethod
        def static(x):
            return x

        @classmethod
        def klass(cls, x):
            return cls

        async def amethod(self, x):
            await asyncio.sleep(0)
            return x

    class Child(Base):
        pass
''')


@pytest.fixture
def target(tmp_path, monkeypatch):
    """A fresh module of plain functions, coroutine functions and classes to trace."""
    name = f"traced_target_{uuid.uuid4().hex[:8]}"
    (tmp_path / f"{name}.py").write_text(TARGET_SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module(name)
    yield module
    sys.modules.pop(name, None)


@pytest.fixture
def instrumentor(tracing, monkeypatch):
    """The instrumentor, its spans going to the test's own provider (the module reads
    `trace` at every call, so the global provider stays untouched)."""
    local_trace = types.SimpleNamespace(**vars(trace))
    local_trace.get_tracer = lambda name, *a, **k: tracing.provider.get_tracer(name, *a, **k)
    monkeypatch.setattr(functions, "trace", local_trace)
    inst = VEMOFunctionsInstrumentor()
    yield inst
    inst.uninstrument()


def attrs(span):
    return dict(span.attributes)


# ------------------------------------------------------------------ the class


def test_is_a_real_instrumentor():
    assert issubclass(VEMOFunctionsInstrumentor, BaseInstrumentor)
    assert VEMOFunctionsInstrumentor.DEFAULT_MAX_LENGTH == 200
    assert isinstance(VEMOFunctionsInstrumentor._instrumented_methods, set)
    inst = VEMOFunctionsInstrumentor()
    first, second = inst.instrumentation_dependencies(), inst.instrumentation_dependencies()
    assert first == [] and first is not second
    assert "_instrument" not in vars(VEMOFunctionsInstrumentor)


def test_wrapper_pair_marks_only_the_async_one_as_coroutine_function():
    sync_wrapper, async_wrapper = VEMOFunctionsInstrumentor()._create_trace_wrapper_method(10)
    assert not inspect.iscoroutinefunction(sync_wrapper)
    assert inspect.iscoroutinefunction(async_wrapper)
    assert list(inspect.signature(sync_wrapper).parameters) == [
        "wrapped", "instance", "args", "kwargs"]
    assert sync_wrapper.__name__ == "trace_sync_method"
    assert async_wrapper.__name__ == "trace_async_method"


# ------------------------------------------------------------------ spans


def test_module_function_span(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.add])
    assert target.add(2, b=3) == 5
    span = tracing.span("add")
    assert span.instrumentation_scope.name == SCOPE
    assert span.kind is trace.SpanKind.INTERNAL
    assert attrs(span) == {"input.args[0]": "2", "input.kwargs.b": "3", "output": "5"}
    assert span.status.status_code is StatusCode.UNSET
    assert span.parent is None


def test_failure_is_recorded_and_reaches_the_caller_unchanged(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.fail])
    with pytest.raises(ValueError) as caught:
        target.fail()
    assert caught.value is target.FAILURE
    span = tracing.span("fail")
    assert "output" not in attrs(span)
    assert span.status.status_code is StatusCode.ERROR
    assert span.status.description.endswith("boom")
    assert span.events[0].name == "exception"
    assert span.events[0].attributes["exception.type"] == "ValueError"
    assert span.events[0].attributes["exception.message"] == "boom"


def test_nested_calls_give_nested_spans(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.outer, target.inner])
    tracer = tracing.provider.get_tracer("test")
    with tracer.start_as_current_span("request") as root:
        assert target.outer(4) == 9
    outer, inner = tracing.span("outer"), tracing.span("inner")
    assert outer.parent.span_id == root.get_span_context().span_id
    assert inner.parent.span_id == outer.context.span_id
    assert inner.context.trace_id == root.get_span_context().trace_id
    assert attrs(inner) == {"input.args[0]": "4", "output": "8"}


def test_none_result_and_generator(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.nothing, target.numbers])
    assert target.nothing() is None
    gen = target.numbers(3)
    assert attrs(tracing.span("nothing"))["output"] == "None"
    # The span covers only the creation of the generator.
    assert attrs(tracing.span("numbers"))["output"].startswith("<generator object")
    assert list(gen) == [0, 1, 2]


@pytest.mark.parametrize("call, name, recorded", [
    (lambda t: t.Child().method(1), "Child.method", {"input.args[0]": "1"}),
    (lambda t: t.Base.method(t.Base(), 7), "Base.method", {"input.args[0]": "7"}),
    (lambda t: t.Child.klass(2), "Child.klass", {"input.args[0]": "2"}),
    (lambda t: t.Child().static(3), "Base.static", {"input.args[0]": "3"}),
    (lambda t: t.Base.static(x=4), "Base.static", {"input.kwargs.x": "4"}),
])
def test_method_span_names_and_bound_arguments(instrumentor, tracing, target, call, name,
                                               recorded):
    instrumentor.instrument(methods=[target.Base.method, target.Base.static, target.Base.klass])
    result = call(target)
    span = tracing.span(name)
    for key, value in recorded.items():
        assert attrs(span)[key] == value
    assert "input.args[1]" not in attrs(span)
    if name == "Child.klass":
        assert result is target.Child


# ------------------------------------------------------------------ trimming


@pytest.mark.parametrize("limit, value, expected", [
    (200, "x" * 200, "x" * 200),
    (200, "x" * 201, "x" * 200 + "..."),
    (0, "abc", "..."),
    (0, "", ""),
    (3, {"key": "long value"}, "{'key': 'lon...'}"),
    (3, ["ab", "cd", "ef", "gh"], "['ab', 'cd', 'ef', 'gh']"),
    (3, [("a", "b")], "[\"('a...\"]"),
    (5, ("abc", "def"), "('abc..."),
    (5, OrderedDict(a=1), "{'a': '1'}"),
    (5, defaultdict(int, b=[1, {"c": None}]), "{'b': ['1', {'c': 'None'}]}"),
    (2, 12345, "12..."),
    (-2, "abcdef", "abcd..."),
])
def test_recorded_values_are_trimmed(instrumentor, tracing, target, limit, value, expected):
    instrumentor.instrument(methods=[target.echo], max_length=limit)
    assert target.echo(value) is value
    assert attrs(tracing.span("echo"))["input.args[0]"] == expected


def test_first_limit_stays_for_a_callable_already_traced(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.echo], max_length=2)
    instrumentor.instrument(methods=[target.echo, target.add], max_length=4)
    target.echo("abcdef")
    target.add("abcdef", "")
    assert attrs(tracing.span("echo"))["input.args[0]"] == "ab..."
    assert attrs(tracing.span("add"))["input.args[0]"] == "abcd..."
    assert target.echo.__wrapped__.__name__ == "echo"
    assert not hasattr(target.echo.__wrapped__, "__wrapped__")


def test_default_limit_is_read_through_the_instance(instrumentor, tracing, target, monkeypatch):
    monkeypatch.setattr(VEMOFunctionsInstrumentor, "DEFAULT_MAX_LENGTH", 1)
    instrumentor.instrument(methods=[target.echo])
    target.echo("abc")
    assert attrs(tracing.span("echo"))["input.args[0]"] == "a..."


# --------------------------------------------- recording never changes the program


class RaisingStr:
    def __str__(self):
        raise RuntimeError("no text")


def self_containing_list():
    items = [1]
    items.append(items)
    return items


def self_containing_dict():
    data = {"a": 1}
    data["me"] = data
    return data


def deep_list(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("value, recorded", [
    (RaisingStr(), None),
    ([1, RaisingStr()], None),
    (self_containing_list(), "['1', [...]]"),
    (self_containing_dict(), "{'a': '1', 'me': {...}}"),
    # Past 32 levels a container is recorded as a placeholder.
    (deep_list(100_000), "[" * 32 + "'[...]'" + "]" * 32),
])
def test_unrecordable_values_leave_the_call_unchanged(instrumentor, tracing, target, value,
                                                      recorded):
    instrumentor.instrument(methods=[target.echo])
    assert target.echo(value) is value
    assert target.CALLS == [(value,)]  # ran exactly once
    span = tracing.span("echo")
    assert attrs(span).get("input.args[0]") == recorded
    assert attrs(span).get("output") == recorded
    assert span.status.status_code is StatusCode.UNSET


def test_limit_that_is_not_a_number_only_loses_the_attributes(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.add], max_length="ten")
    assert target.add(1, 2) == 3
    assert target.CALLS == [(1, 2)]
    assert attrs(tracing.span("add")) == {}


def test_exception_whose_text_fails_still_reaches_the_caller(instrumentor, tracing, target):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    failure = Unprintable()
    instrumentor.instrument(methods=[target.throw])
    with pytest.raises(Unprintable) as caught:
        target.throw(failure)
    assert caught.value is failure
    assert caught.value.__context__ is None
    assert tracing.span("throw").status.status_code is StatusCode.ERROR
    assert tracing.unended() == []


# ------------------------------------------------------------------ coroutines


def test_coroutine_function_span(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.aadd, target.Base.amethod])
    assert inspect.iscoroutinefunction(target.aadd)
    tracer = tracing.provider.get_tracer("test")

    async def main():
        with tracer.start_as_current_span("request"):
            first = await target.aadd(1, b=2)
            second = await target.Child().amethod("x")
            return first, second

    assert asyncio.run(main()) == (3, "x")
    root = tracing.span("request")
    aadd, amethod = tracing.span("aadd"), tracing.span("Child.amethod")
    assert attrs(aadd) == {"input.args[0]": "1", "input.kwargs.b": "2", "output": "3"}
    assert attrs(amethod) == {"input.args[0]": "x", "output": "x"}
    for span in (aadd, amethod):
        assert span.parent.span_id == root.context.span_id


def test_span_stays_current_across_awaits(instrumentor, tracing, target, monkeypatch):
    tracer = tracing.provider.get_tracer("test")

    async def work(x):
        await asyncio.sleep(0)
        with tracer.start_as_current_span("inside"):
            await asyncio.sleep(0)
        return x

    work.__module__ = target.__name__
    work.__qualname__ = "work"
    monkeypatch.setattr(target, "work", work, raising=False)
    instrumentor.instrument(methods=[work])

    async def main():
        return await asyncio.gather(target.work(1), target.work(2))

    assert asyncio.run(main()) == [1, 2]
    traced = [s for s in tracing.spans if s.name == "work"]
    inside = [s for s in tracing.spans if s.name == "inside"]
    assert len(traced) == 2 and len(inside) == 2
    assert {s.parent.span_id for s in inside} == {s.context.span_id for s in traced}
    assert all(s.parent is None for s in traced)


def test_coroutine_failure(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.afail])
    with pytest.raises(ValueError) as caught:
        asyncio.run(target.afail())
    assert caught.value is target.FAILURE
    span = tracing.span("afail")
    assert span.status.status_code is StatusCode.ERROR
    assert span.events[0].attributes["exception.message"] == "boom"


def test_coroutine_never_awaited_records_nothing(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.aadd])
    pending = target.aadd(1)
    assert inspect.isawaitable(pending)
    pending.close()
    del pending
    assert tracing.spans == []
    assert target.CALLS == []


def test_cancelled_coroutine_ends_its_span_without_recording(instrumentor, tracing, target,
                                                             monkeypatch):
    async def slow():
        await asyncio.sleep(10)

    slow.__module__ = target.__name__
    slow.__qualname__ = "slow"
    monkeypatch.setattr(target, "slow", slow, raising=False)
    instrumentor.instrument(methods=[slow])

    async def main():
        task = asyncio.ensure_future(target.slow())
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    span = tracing.span("slow")
    assert span.events == ()
    assert tracing.unended() == []


# ------------------------------------------------------------------ instrument


@pytest.mark.parametrize("kwargs", [{}, {"methods": []}])
def test_nothing_to_instrument(instrumentor, target, kwargs):
    original = target.add
    assert instrumentor.instrument(**kwargs, max_length="never read") is None
    assert target.add is original
    assert VEMOFunctionsInstrumentor._instrumented_methods == set()


def test_non_callable_wraps_nothing(instrumentor, target):
    original = target.add
    with pytest.raises(TypeError, match="^All methods must be a callable object.$"):
        instrumentor.instrument(methods=[target.add, "not callable"])
    assert target.add is original
    assert VEMOFunctionsInstrumentor._instrumented_methods == set()


def test_unresolvable_target_keeps_earlier_ones(instrumentor, target):
    def local():
        pass

    with pytest.raises(Exception):
        instrumentor.instrument(methods=[target.add, local])
    assert hasattr(target.add, "__wrapped__")
    assert VEMOFunctionsInstrumentor._instrumented_methods == {target.add.__wrapped__}


# ------------------------------------------------------------------ uninstrument


def test_uninstrument_restores_exactly_what_was_there(instrumentor, tracing, target):
    before = {name: target.Base.__dict__[name] for name in ("method", "static", "klass")}
    add, decorated = target.add, target.decorated
    instrumentor.instrument(methods=[target.add, target.decorated, target.Base.method,
                                     target.Base.static, target.Child.klass])
    assert target.add is not add
    VEMOFunctionsInstrumentor().uninstrument()  # any instance: one registry

    assert VEMOFunctionsInstrumentor._instrumented_methods == set()
    assert target.add is add and target.decorated is decorated
    for name, value in before.items():
        assert target.Base.__dict__[name] is value
    assert isinstance(target.Base.__dict__["static"], staticmethod)
    assert target.Base().static(5) == 5
    assert target.Child.klass(1) is target.Child
    target.decorated(1)
    assert target.LOG == ["decorated"]
    tracing.exporter.clear()
    target.add(1, 1)
    assert tracing.spans == []


def test_uninstrument_with_nothing_recorded(instrumentor, target):
    add = target.add
    assert instrumentor.uninstrument() is None
    assert target.add is add


def test_uninstrument_leaves_an_attribute_the_host_replaced(instrumentor, target):
    instrumentor.instrument(methods=[target.add])

    def replacement(a, b=0):
        return "host"

    target.add = replacement
    instrumentor.uninstrument()
    assert target.add is replacement


def test_instrument_again_after_uninstrument(instrumentor, tracing, target):
    instrumentor.instrument(methods=[target.echo], max_length=1)
    instrumentor.uninstrument()
    instrumentor.instrument(methods=[target.echo], max_length=3)
    target.echo("abcdef")
    assert attrs(tracing.span("echo"))["input.args[0]"] == "abc..."


# ------------------------------------------------------------------ global provider


def test_recording_starts_once_a_global_provider_is_set(run_python, tmp_path):
    (tmp_path / "host_app.py").write_text("def work(x):\n    return x + 1\n")
    code = textwrap.dedent("""
        import host_app
        from opentelemetry import trace
        from opentelemetry.sdk.trace import TracerProvider
        from opentelemetry.sdk.trace.export import SimpleSpanProcessor
        from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
        from vemo_core.telemetry.opentelemetry.instrument.functions import (
            VEMOFunctionsInstrumentor)

        VEMOFunctionsInstrumentor().instrument(methods=[host_app.work])
        assert host_app.work(1) == 2          # no provider yet: nothing recorded
        exporter = InMemorySpanExporter()
        provider = TracerProvider()
        provider.add_span_processor(SimpleSpanProcessor(exporter))
        trace.set_tracer_provider(provider)
        assert host_app.work(2) == 3
        for span in exporter.get_finished_spans():
            print(span.name, dict(span.attributes))
    """)
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["work {'input.args[0]': '2', 'output': '3'}"]
