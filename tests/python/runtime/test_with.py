"""The with statement from C++ (rt::with_block), held against the interpreter's own."""

import sys
import threading

import pytest


def python_with(manager, body):
    with manager as value:
        return body(value)


def outcome(run, manager, body):
    try:
        return ("returned", run(manager, body))
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        context = e.__context__
        return ("raised", type(e), str(e), type(context), str(context) if context else None)


class Recording:
    def __init__(self, swallow=False):
        self.calls = []
        self.swallow = swallow

    def __enter__(self):
        self.calls.append("enter")
        return "value"

    def __exit__(self, kind, value, traceback):
        self.calls.append(("exit", kind, type(value), traceback is not None))
        return self.swallow


class StaticAndClass:
    @staticmethod
    def __enter__():
        return "static"

    @classmethod
    def __exit__(cls, kind, value, traceback):
        return cls is StaticAndClass and kind is KeyError


class Constant:
    """A callable without __get__: found on the class, called without the instance."""

    def __init__(self, value):
        self.value = value

    def __call__(self, *args):
        return (self.value, len(args)) if self.value else self.value


class NotDescriptors:
    __enter__ = Constant("callable")
    __exit__ = Constant(False)


class OnInstanceOnly:
    def __init__(self):
        self.__enter__ = lambda: "ignored"
        self.__exit__ = lambda *args: True


class EnterOnly:
    def __enter__(self):
        return self


class FailingEnter(Recording):
    def __enter__(self):
        raise LookupError("enter failed")


class FailingExit(Recording):
    def __exit__(self, kind, value, traceback):
        raise OSError("exit failed")


class Verdict:
    def __bool__(self):
        raise ArithmeticError("no truth")


class UntruthfulExit(Recording):
    def __exit__(self, kind, value, traceback):
        return Verdict()


def returns(value):
    return [value]


def fails(value):
    raise KeyError(value)


MANAGERS = {
    "plain": Recording,
    "swallowing": lambda: Recording(swallow=True),
    "static and class methods": StaticAndClass,
    "callables that are no descriptors": NotDescriptors,
    "methods on the instance only": OnInstanceOnly,
    "no __exit__": EnterOnly,
    "no context manager": object,
    "failing __enter__": FailingEnter,
    "failing __exit__": FailingExit,
    "__exit__ verdict without truth": UntruthfulExit,
    "RLock": threading.RLock,
    "Lock": threading.Lock,
}


@pytest.mark.parametrize("body", [returns, fails], ids=["body returns", "body raises"])
@pytest.mark.parametrize("make", MANAGERS.values(), ids=MANAGERS.keys())
@pytest.mark.parametrize("run", ["with_block", "with_known_rlock"])
def test_runs_as_the_with_statement(probe, run, make, body):
    ours, theirs = make(), make()
    assert outcome(getattr(probe, run), ours, body) == outcome(python_with, theirs, body)
    assert getattr(ours, "calls", None) == getattr(theirs, "calls", None)
    if isinstance(ours, type(threading.RLock())):
        assert not ours._is_owned()


def test_the_body_error_itself_leaves(probe):
    error = KeyError("k")

    def body(value):
        raise error

    with pytest.raises(KeyError) as info:
        probe.with_block(Recording(), body)
    assert info.value is error


def test_a_cpp_error_of_the_body_reaches_exit_as_python_error(probe):
    manager = Recording()
    with pytest.raises(SystemError, match="boom"):
        probe.with_cpp_error(manager)
    assert manager.calls == ["enter", ("exit", SystemError, SystemError, False)]
    assert probe.with_cpp_error(Recording(swallow=True)) is None


def test_the_handled_exception_is_restored(probe):
    def body(value):
        raise KeyError("inner")

    try:
        raise ValueError("outer")
    except ValueError as outer:
        probe.with_block(Recording(swallow=True), body)
        assert sys.exception() is outer


class FailingExit(Recording):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def __exit__(self, kind, value, traceback):
        super().__exit__(kind, value, traceback)
        raise self.error


@pytest.mark.parametrize("keep_body_error", [False, True])
def test_an_error_of_exit_after_an_error_of_the_body(probe, keep_body_error):
    body_error = KeyError("body")
    exit_error = OSError("exit")

    def fail(value):
        raise body_error

    with pytest.raises(Exception) as info:
        probe.with_block(FailingExit(exit_error), fail, keep_body_error=keep_body_error)
    if keep_body_error:
        assert info.value is body_error
    else:  # as the interpreter's with statement does
        assert info.value is exit_error and exit_error.__context__ is body_error

    # After a body that returned, the error of __exit__ goes on either way.
    late = OSError("late")
    with pytest.raises(OSError) as info:
        probe.with_block(FailingExit(late), lambda value: value, keep_body_error=keep_body_error)
    assert info.value is late

    # An interrupt while leaving is never dropped.
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        probe.with_block(FailingExit(interrupt), fail, keep_body_error=keep_body_error)
    assert info.value is interrupt
