"""The toolkit's coroutine type, driven by asyncio and by hand."""

import asyncio
import inspect

import pytest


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
