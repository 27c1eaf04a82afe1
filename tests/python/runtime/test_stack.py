"""The C-stack check that guards every call into the library: a thread's first
call (which measures the thread's stack) and calls made from a stack that is
not the thread's own are served; running low still ends in RecursionError
(test_function.py::test_endless_reentry_ends_in_recursion_error_not_a_crash).

Under AddressSanitizer with detect_stack_use_after_return=1 (scripts/sanitize.sh)
a local whose address is taken lives on a heap "fake stack", far from the frame;
the first-call test below is the one that catches a check measuring such a local."""

import os

import pytest

FIRST_CALLS = """
import threading
threading.stack_size({stack})

def on_new_thread(fn):
    out = []
    def run():
        try:
            out.append(fn())
        except BaseException as exc:
            out.append(f"{{type(exc).__name__}}: {{exc}}")
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return out[0]

def first_import():
    # The extension's initialisation, module execs and class builds.
    from vemo_core.authentication.client.exception.base import InvalidClientNameException
    return InvalidClientNameException.__mro__[1].__name__

print(on_new_thread(first_import))

from vemo_core.helpers.json import to_dict
from vemo_core.plugin.handler import PluginHandler

print(on_new_thread(lambda: to_dict({{"a": [1, {{"b": 2}}]}})))

class Handler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {{}}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.append("initialised")

plugin = []
step = Handler.ainitialize_plugin(Handler(), plugin)

def first_step():
    try:
        step.send(None)
    except StopIteration:
        return plugin

print(on_new_thread(first_step))
"""


@pytest.mark.parametrize("stack", [0, 256 * 1024], ids=["default-stack", "256KiB-stack"])
def test_first_call_of_each_kind_on_a_new_thread_is_served(run_python, stack):
    # Each line is a new thread's first call into the library: an import, a
    # function, a coroutine step.
    done = run_python(FIRST_CALLS.format(stack=stack))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["VemoException", "{'a': [1, {'b': 2}]}", "['initialised']"]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reports every switch to a stack of one's own")
def test_a_call_from_a_stack_of_its_own_is_served(probe):
    # A fiber's stack lies outside the thread's: the check cannot know where
    # it ends and must not refuse the call for lying below the thread's stack.
    assert probe.call_on_own_stack(lambda: probe.call_through(lambda: "reached")) == "reached"
    assert probe.call_on_own_stack(lambda: probe.list_depth([[[]], [[[[]]]]])) == 5
