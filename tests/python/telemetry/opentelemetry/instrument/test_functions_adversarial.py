"""The traced coroutine against the interpreter's own, driven by hand through every
sequence of send/throw/close, and traced calls fed values whose text form fails."""

from __future__ import annotations

import gc
import importlib
import itertools
import sys
import textwrap
import types
import uuid

import pytest
from opentelemetry import trace

import vemo_core.telemetry.opentelemetry.instrument.functions as functions
from vemo_core.telemetry.opentelemetry.instrument.functions import VEMOFunctionsInstrumentor

SOURCE = textwrap.dedent('''
    import types

    @types.coroutine
    def step():
        sent = yield "paused"
        return sent

    async def plain(x):
        a = await step()
        b = await step()
        return (x, a, b)

    async def catcher(x):
        try:
            await step()
        except KeyError:
            return "caught"

    async def stubborn(x):
        while True:
            try:
                await step()
            except GeneratorExit:
                pass

    stubborn_itself = stubborn  # stays untraced when stubborn is traced

    async def around_stubborn(x):
        return await stubborn_itself(x)

    def echo(*args, **kwargs):
        return args, kwargs
''')


@pytest.fixture
def target(tmp_path, monkeypatch):
    name = f"adversarial_target_{uuid.uuid4().hex[:8]}"
    (tmp_path / f"{name}.py").write_text(SOURCE)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module(name)
    yield module
    sys.modules.pop(name, None)


@pytest.fixture
def traced(target, tracing, monkeypatch):
    """The target's untraced functions, and the target itself with them traced."""
    local_trace = types.SimpleNamespace(**vars(trace))
    local_trace.get_tracer = lambda name, *a, **k: tracing.provider.get_tracer(name, *a, **k)
    monkeypatch.setattr(functions, "trace", local_trace)
    originals = {n: getattr(target, n) for n in ("plain", "catcher", "stubborn", "echo")}
    inst = VEMOFunctionsInstrumentor()
    inst.instrument(methods=list(originals.values()))
    yield originals
    inst.uninstrument()


OPS = {
    "send": lambda c: c.send(None),
    "send value": lambda c: c.send(5),
    "throw": lambda c: c.throw(KeyError("k")),
    "throw type": lambda c: c.throw(KeyError),
    "throw three": lambda c: c.throw(KeyError, KeyError("k3"), None),
    "throw no exception": lambda c: c.throw(5),
    "close": lambda c: c.close(),
    "await": lambda c: next(iter(c.__await__())),
}


def drive(coroutine, ops, close=True):
    seen = []
    for op in ops:
        try:
            seen.append(("returned", OPS[op](coroutine)))
        except StopIteration as stop:
            seen.append(("finished", stop.value))
        except BaseException as exc:  # noqa: BLE001 - every outcome is compared
            seen.append((type(exc).__name__, str(exc)))
    if close:
        coroutine.close()
    return seen


SEQUENCES = list(itertools.product(["send", "send value", "throw", "throw type", "close",
                                    "await", "throw no exception"], repeat=3))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # throw's three-argument form
@pytest.mark.parametrize("name", ["plain", "catcher"])
def test_traced_coroutine_behaves_as_the_interpreters(traced, target, tracing, name):
    for ops in SEQUENCES + [("throw three", "send", "send")]:
        assert drive(getattr(target, name)(1), ops) == drive(traced[name](1), ops), ops
    assert tracing.unended() == []
    assert trace.get_current_span() is trace.INVALID_SPAN


def test_a_wrapper_whose_coroutine_ignores_close_ends_as_an_async_def_wrapper(traced, target,
                                                                             monkeypatch):
    # Only a coroutine that ignores GeneratorExit itself stays suspended; one that awaits it
    # ends with the RuntimeError, and the traced wrapper does as an `async def` wrapper does.
    # The stubborn coroutines complain once more when collected: not this test's point.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    try:
        for ops in [("send", "close", "send"), ("send", "close", "close")]:
            wrapped, around = target.stubborn(1), target.around_stubborn(1)
            expected, got = drive(around, ops, close=False), drive(wrapped, ops, close=False)
            del wrapped, around
            assert expected == got, ops
    finally:
        gc.collect()


class Unprintable:
    def __str__(self):
        raise ValueError("no text")

    __repr__ = __str__


class Text(str):
    def __str__(self):
        raise ValueError("no text either")


def _looped():
    a, d = [], {}
    a.append(a)
    d["self"] = d
    return a, d


@pytest.mark.parametrize("args, kwargs", [
    ((Unprintable(),), {}),
    (("\ud800" * 300, "\x00"), {"k": "\udfff"}),
    ((Text("x"),), {Text("key"): 1}),
    (_looped(), {}),
    (([[[[]]]] * 1000,), {"deep": {"a": [Unprintable()]}}),
    ((b"\xff" * (1 << 20),), {}),
])
def test_values_that_do_not_print_leave_the_call_alone(traced, target, tracing, args, kwargs):
    result = target.echo(*args, **kwargs)
    assert result[0] is not args and all(x is y for x, y in zip(result[0], args))
    assert list(result[1]) == list(kwargs)
    (span,) = tracing.spans
    assert span.name == "echo" and span.end_time is not None
    # A leaf's text is cut to the limit (200 and "..."); containers are shown whole.
    assert all(len(v) <= 203 for v in span.attributes.values() if v[:1] not in "[{")
