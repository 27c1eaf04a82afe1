"""The toolkit's coroutine type, driven by asyncio and by hand."""

import asyncio
import gc
import inspect
import sys
import textwrap
import types
import warnings

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st


async def later(value):
    await asyncio.sleep(0)
    return value


async def failing():
    await asyncio.sleep(0)
    raise KeyError("inner")


def test_runs_under_asyncio_and_awaits_an_inner_coroutine(probe):
    coro = probe.add_after(later(40), 2)
    assert asyncio.iscoroutine(coro)
    assert coro.__name__ == "add_after"
    assert asyncio.run(coro) == 42


def test_can_be_awaited_from_a_python_coroutine(probe):
    async def host():
        first = await probe.add_after(later(1), 1)
        return await probe.add_after(probe.value_now(first), 10)

    assert asyncio.run(host()) == 12


def test_inner_error_propagates_or_is_caught(probe):
    with pytest.raises(KeyError, match="inner"):
        asyncio.run(probe.add_after(failing(), 1))
    status, exc = asyncio.run(probe.catch_after(failing()))
    assert status == "caught" and isinstance(exc, KeyError)


def test_tuple_result_is_not_unpacked(probe):
    coro = probe.value_now((1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)


def test_send_throw_close_by_hand(probe):
    coro = probe.add_after(later(1), 1)
    coro.send(None)  # suspended inside asyncio.sleep(0)
    with pytest.raises(ValueError, match="stop"):
        coro.throw(ValueError("stop"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = probe.add_after(later(1), 1)
    coro.send(None)
    coro.close()
    with pytest.raises(RuntimeError):
        coro.send(None)


def test_never_awaited_coroutine_does_nothing(probe):
    inner = later(1)
    with pytest.warns(RuntimeWarning, match="coroutine 'add_after' was never awaited"):
        probe.add_after(inner, 1)  # dropped without being awaited
    assert inspect.getcoroutinestate(inner) == inspect.CORO_CREATED
    inner.close()


def test_cancellation_reaches_the_inner_awaitable(probe):
    async def host():
        task = asyncio.ensure_future(probe.add_after(asyncio.sleep(10, 0), 1))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(host())


# ------------------------------------------------------- the interpreter's protocol

class Pause:
    """Suspends once (yielding "tick"), then returns what it was sent."""

    def __await__(self):
        return (yield "tick")


class Inside:
    """Runs `op` on the coroutine that awaits it, while that coroutine runs."""

    def __init__(self, op, holder, seen):
        self.op, self.holder, self.seen = op, holder, seen

    def __await__(self):
        self.seen.append(outcome(lambda: self.op(self.holder[0])))
        return 7
        yield  # noqa: makes __await__ a generator


async def py_add_after(awaitable, x):
    return await awaitable + x


async def py_catch_after(awaitable):
    try:
        value = await awaitable
    except BaseException as exc:  # noqa: BLE001 - mirrors the probe's catch_after
        return ("caught", exc)
    return ("ok", value)


# Warnings name a coroutine by its qualified name.
py_add_after.__qualname__ = "add_after"
py_catch_after.__qualname__ = "catch_after"


def plain(value):
    """Exceptions inside results compare by class and text."""
    if isinstance(value, BaseException):
        return (type(value), str(value))
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return value


def outcome(fn):
    try:
        return ("ok", plain(fn()))
    except StopIteration as exc:
        return ("stop", plain(exc.value), str(exc))
    except BaseException as exc:  # noqa: BLE001 - every failure is compared
        return ("raised", type(exc), str(exc))


# (library coroutine, the same awaits written as `async def`)
KINDS = {
    "add_after": (lambda probe, aw: probe.add_after(aw, 1), lambda aw: py_add_after(aw, 1)),
    "catch_after": (lambda probe, aw: probe.catch_after(aw), py_catch_after),
    "nested": (lambda probe, aw: probe.add_after(probe.catch_after(aw), ()),
               lambda aw: py_add_after(py_catch_after(aw), ())),
}

OPERATIONS = {
    "send(None)": lambda c: c.send(None),
    "send(value)": lambda c: c.send(5),
    "throw(instance)": lambda c: c.throw(KeyError("boom")),
    "throw(class)": lambda c: c.throw(KeyError),
    "throw(class, value)": lambda c: c.throw(KeyError, "msg"),
    "throw(class, tuple)": lambda c: c.throw(KeyError, ("a", "b")),
    "throw(instance, value)": lambda c: c.throw(KeyError("boom"), "msg"),
    "throw(StopIteration)": lambda c: c.throw(StopIteration(3)),
    "throw(GeneratorExit)": lambda c: c.throw(GeneratorExit),
    "throw(1)": lambda c: c.throw(1),
    "throw('x')": lambda c: c.throw("x"),
    "throw(None)": lambda c: c.throw(None),
    "throw(int)": lambda c: c.throw(int),
    "throw()": lambda c: c.throw(),
    "close()": lambda c: c.close(),
    "next(__await__())": lambda c: next(c.__await__()),
    "cr_running": lambda c: c.cr_running,
}

STATES = ["created", "suspended", "running", "finished", "closed"]


def trace(make, state, op):
    """What `op` does to a coroutine in `state`, and what the coroutine does after."""
    seen, holder = [], []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if state == "running":
            coro = make(Inside(op, holder, seen))
            holder.append(coro)
            seen.append(outcome(lambda: coro.send(None)))
        else:
            coro = make(Pause())
            if state in ("suspended", "finished", "closed"):
                seen.append(outcome(lambda: coro.send(None)))
            if state == "finished":
                seen.append(outcome(lambda: coro.send(3)))
            if state == "closed":
                seen.append(outcome(coro.close))
            seen.append(outcome(lambda: op(coro)))
        seen.append(outcome(lambda: coro.cr_running))
        seen.append(outcome(lambda: coro.send(None)))
        seen.append(outcome(coro.close))
        holder.clear()
        del coro  # a coroutine never awaited says so when it goes
    # Which warnings, not how often: a chain of awaits may repeat one at the
    # same place in the caller's code, where the default filter shows it once.
    seen.append({(w.category, str(w.message)) for w in caught})
    return seen


@pytest.mark.parametrize("op", OPERATIONS)
@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_every_state_and_operation_as_the_interpreters_coroutine(probe, kind, state, op):
    library, interpreter = KINDS[kind]
    assert trace(lambda aw: library(probe, aw), state, OPERATIONS[op]) == \
        trace(interpreter, state, OPERATIONS[op])


def test_closing_a_running_registration_from_its_own_handler(run_python):
    """The plugin manager's coroutine closed from the handler it is running: an
    error, never a crash (checked in a fresh interpreter, so a crash fails here)."""
    script = textwrap.dedent("""
        import asyncio
        from vemo_core import Plugin, PluginHandler, PluginManager
        holder, close = [], [lambda: holder[0].close()]
        class H(PluginHandler):
            create_injections = classmethod(lambda cls, i: {})
            initialize_plugin = classmethod(lambda cls, i, p: None)
            @classmethod
            async def ainitialize_plugin(cls, i, p):
                try:
                    close[0]()
                except ValueError as exc:
                    print(exc)
        @Plugin.for_handler(H)
        class P(Plugin):
            name, description, version = "p", "d", "1"
        c = PluginManager(handlers=[H()]).aregister_plugin(P)
        holder.append(c)
        try:
            c.send(None)
        except StopIteration:
            print("finished")
        close[0] = lambda: asyncio.current_task().get_coro().close()
        asyncio.run(PluginManager(handlers=[H()]).aregister_plugin(P))
    """)
    proc = run_python(script)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["coroutine already executing", "finished",
                                        "coroutine already executing"]


class PauseTwice:
    """Suspends twice, yielding what it was sent, and returns the last value sent."""

    def __await__(self):
        sent = yield "first"
        return (yield sent)


@settings(max_examples=300)
@given(st.sampled_from(sorted(KINDS)), st.lists(st.sampled_from(sorted(OPERATIONS)), max_size=5))
def test_any_sequence_of_operations_as_the_interpreters_coroutine(probe, kind, ops):
    library, interpreter = KINDS[kind]

    def run(make):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            coro = make(PauseTwice())
            seen = [outcome(lambda: OPERATIONS[op](coro)) for op in ops]
            seen.append(outcome(coro.close))
            del coro
        return seen

    assert run(lambda aw: library(probe, aw)) == run(interpreter)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_suspended_coroutine_is_closed_when_it_goes(probe, kind):
    def run(make):
        log = []

        class Awaited:
            def __await__(self):
                try:
                    yield "tick"
                finally:
                    log.append("closed")

        coro = make(Awaited())
        coro.send(None)
        del coro
        return log

    library, interpreter = KINDS[kind]
    assert run(lambda aw: library(probe, aw)) == run(interpreter) == ["closed"]


@types.coroutine
def _tick():
    return (yield "tick")


async def stubborn():
    """Ignores being closed: catches GeneratorExit and awaits again."""
    while True:
        try:
            await _tick()
        except GeneratorExit:
            pass


@pytest.mark.parametrize("ops", [("send(None)", "close()", "send(None)"),
                                 ("send(None)", "close()", "close()"),
                                 ("send(None)", "throw(GeneratorExit)", "send(None)")])
@pytest.mark.parametrize("kind", sorted(KINDS))
def test_awaiting_a_coroutine_that_ignores_close(probe, kind, ops, monkeypatch):
    # The stubborn coroutine complains again when it is collected: not the point here.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)

    def run(make):
        coro = make(stubborn())
        seen = [outcome(lambda: OPERATIONS[op](coro)) for op in ops]
        seen.append(outcome(lambda: coro.cr_suspended))
        del coro
        gc.collect()
        return seen

    library, interpreter = KINDS[kind]
    assert run(lambda aw: library(probe, aw)) == run(interpreter)
