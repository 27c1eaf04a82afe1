"""Errors crossing the toolkit: pass-through, catch by class, chaining, leaks."""

import gc
import tracemalloc

import pytest


def raise_key():
    raise KeyError("k")


def raise_value():
    raise ValueError("v")


def test_python_errors_pass_through_unchanged(probe):
    err = ValueError("same object")

    def boom():
        raise err

    with pytest.raises(ValueError) as info:
        probe.call_through(boom)
    assert info.value is err


def test_catch_by_class_and_rethrow_others(probe):
    assert probe.catch_key_error(raise_key) == "caught"
    with pytest.raises(ValueError, match="v"):
        probe.catch_key_error(raise_value)


def test_raise_from_sets_the_cause(probe):
    with pytest.raises(RuntimeError, match="wrapped") as info:
        probe.wrap_error(raise_value)
    assert isinstance(info.value.__cause__, ValueError)
    assert info.value.__suppress_context__


def test_a_cpp_exception_becomes_a_python_error(probe):
    with pytest.raises(SystemError, match="boom"):
        probe.throw_cpp()


def test_self_containing_structure_ends_in_recursion_error(probe):
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        probe.list_depth(loop)
    assert probe.list_depth([[[]]]) == 3


def test_calls_and_failures_leak_nothing(probe):
    def exercise():
        probe.echo(1, 2, 3, 4, d="x", z=1)
        for bad in (lambda: probe.echo(), lambda: probe.two(1, 2, 3), lambda: probe.wrap_error(raise_value)):
            try:
                bad()
            except (TypeError, RuntimeError):
                pass
        coro = probe.add_after(probe.value_now(1), 1)
        try:
            coro.send(None)
        except StopIteration:
            pass

    for _ in range(200):
        exercise()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(2000):
        exercise()
    gc.collect()
    grown = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    assert grown < 64 * 1024, f"{grown} bytes still held after 2000 rounds"
