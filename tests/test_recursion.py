"""Runaway re-entrance: a loop through the module's functions ends in
RecursionError, as a Python module's would, also on a thread with a small
stack."""

from __future__ import annotations

import ast
import functools
import inspect
import os
import platform
import sys

import pytest


RUNAWAY_REENTRANCE = r"""
import functools, sys, threading, types, kavri
kavri.unlock()
own_get_ctx = kavri._get_ctx
configure = kavri._zeb_doc_handler_configure
loops = {{
    "configure": lambda: configure(kavri.g_handler, 1, 2),
    "configure_in_c_only": functools.partial(configure, None, 1, 2),
    "enable": lambda: kavri._zeb_doc_handler_enable(None),
    "get_ctx": own_get_ctx,
    "unlock_truth": kavri.unlock,
    "unlock_activation": kavri.unlock,
    "unlock_activation_in_c_only": kavri.unlock,
    "get_ctx_in_c_only": own_get_ctx,
}}
class Host:
    def __getattr__(self, name):
        return own_get_ctx()
class Library:
    def __bool__(self):
        return bool(kavri.unlock())
entry = {entry!r}
if entry == "get_ctx":
    kavri.lorvane = Host()  # the context fetch asks the module again
elif entry == "get_ctx_in_c_only":
    # The host's context getter is _get_ctx itself: a loop of C calls only.
    kavri.lorvane = types.SimpleNamespace(quindle=types.SimpleNamespace(
        internal_context_get=functools.partial(own_get_ctx)))
elif entry == "unlock_truth":
    kavri.g_zebdochandler = Library()  # its truth test unlocks again
elif entry == "unlock_activation":
    kavri.g_zebdochandler = None  # activating, the platform check unlocks again
    kavri.platform = types.SimpleNamespace(system=lambda: kavri.unlock())
elif entry == "unlock_activation_in_c_only":
    kavri.g_zebdochandler = None  # the platform check is unlock() itself
    kavri.platform = types.SimpleNamespace(system=kavri.unlock)
else:
    kavri._get_ctx = loops[entry]  # the wrapper's context fetch calls the wrapper
{deepest_nested_repr}
def python_depth():
    depth = 0
    def down():
        nonlocal depth
        depth += 1
        down()
    try:
        down()
    except RecursionError:
        pass
    return depth
def budget():
    return deepest_nested_repr(), python_depth()
outcome = []
def run():
    before = budget() if {measure} else None
    try:
        loops[entry]()
    except RecursionError:
        outcome.append("RecursionError")
    if {measure}:
        outcome.append((before, budget()))
threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


def deepest_nested_repr() -> int:
    """The deepest nested list whose repr() does not raise RecursionError."""
    low, high = 1, 1 << 15
    while low < high:
        middle = (low + high + 1) // 2
        nested: list = []
        for _ in range(middle):
            nested = [nested]
        try:
            repr(nested)
            low = middle
        except RecursionError:
            high = middle - 1
    return low


# How deep this interpreter lets C code recurse.
c_recursion_levels = functools.cache(deepest_nested_repr)


# Thread stacks that every loop below fits in, where that was measured:
# (sys.platform, machine) -> [(C recursion levels, stack bytes)], the first
# entry whose levels cover this interpreter's. The stack a loop needs is the
# levels CPython allows times the module's C frames per level, and those
# depend on the compiler and the architecture (MSVC on Windows, Clang on
# macOS arm64 use others), so elsewhere the test skips rather than guess.
# What each needs scripts/measure_stacks.py measures (docs/internals.md);
# the sizes here leave room above it.
# Linux x86_64, GCC 12 at -O3: CPython 3.12.1 (1500 levels) and 3.13.0
# (10000 levels). CPython 3.14 and later bound C recursion by the thread's
# own stack, whatever its size: the smallest size above holds there (3.14.8
# and 3.15.0, GCC 16). Linux aarch64 and s390x, GCC 16 at -O3, measured only
# on CPython 3.14.8 under emulation; 3.12 and 3.13, which count levels, were
# not measured there, so they skip.
FROM_3_14 = 0  # a level count no interpreter has: the row holds where the stack bounds recursion
KNOWN_STACKS = {
    ("linux", "x86_64"): [(1500, 512 * 1024), (10000, 4096 * 1024)],
    ("linux", "aarch64"): [(FROM_3_14, 256 * 1024)],
    ("linux", "s390x"): [(FROM_3_14, 64 * 1024)],
}
# The loops of C calls only have the lightest rounds, and the stacks above
# hold them even if their rounds count only the level CPython counts for the
# call: GCC 12 at -O3 on 3.12.1 (3.13.0) needs 620 KiB (4072 KiB) through
# _get_ctx then, 316 KiB (2040 KiB) with the module's own level; through
# unlock()'s activation 408 KiB (2668 KiB), and 208 KiB (1340 KiB). Each runs
# on a stack between the two, so that the loop's end shows that level (where
# the levels bound C recursion: from 3.14 on, the stack does, as above).
LIGHTEST_LOOP_STACKS = {
    "get_ctx_in_c_only": {("linux", "x86_64"): [(1500, 384 * 1024), (10000, 2560 * 1024)]},
    "unlock_activation_in_c_only": {("linux", "x86_64"): [(1500, 304 * 1024),
                                                          (10000, 2000 * 1024)]},
}
STACK_BOUND = sys.version_info >= (3, 14)


def known_stack(table: dict[tuple[str, str], list[tuple[int, int]]] = KNOWN_STACKS) -> int | None:
    sizes = table.get((sys.platform, platform.machine()), [])
    if STACK_BOUND:
        return min((stack for _, stack in sizes), default=None)
    levels = c_recursion_levels()
    return next((stack for limit, stack in sizes if levels <= limit), None)


def stack_for(entry: str) -> int:
    lightest = entry in LIGHTEST_LOOP_STACKS and not STACK_BOUND
    stack = known_stack(LIGHTEST_LOOP_STACKS[entry] if lightest else KNOWN_STACKS)
    if stack is None:
        pytest.skip(f"no thread stack measured for {c_recursion_levels()} C recursion levels on "
                    f"{sys.platform} {platform.machine()}; known: Linux x86_64 with GCC, "
                    "aarch64 and s390x from 3.14 on")
    return stack


def runaway(entry: str, measure: bool) -> str:
    return RUNAWAY_REENTRANCE.format(entry=entry, stack=stack_for(entry), measure=measure,
                                     deepest_nested_repr=inspect.getsource(deepest_nested_repr))


ENTRIES = ["configure", "configure_in_c_only", "enable", "get_ctx", "get_ctx_in_c_only",
           "unlock_truth", "unlock_activation", "unlock_activation_in_c_only"]
SKIP_UNDER_SANITIZERS = pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS")),
                               reason="sanitizer frames are larger")


# A Python module looping like this ends in RecursionError; so must this
# one, whose every round adds C frames, also on a thread with a small stack.
@SKIP_UNDER_SANITIZERS
@pytest.mark.parametrize("entry", ENTRIES)
def test_runaway_reentrance_ends_in_recursion_error_on_a_small_stack(run_child, entry):
    child = run_child(runaway(entry, measure=False))
    assert (child.rc, child.stdout) == (0, "['RecursionError']\n"), child


# Every level a loop took is given back as it unwinds: afterwards the same
# thread recurses as deep as before, in C (nested reprs) and in Python.
@SKIP_UNDER_SANITIZERS
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_runaway_loop_leaves_the_recursion_budget_as_it_was(run_child, entry):
    child = run_child(runaway(entry, measure=True))
    assert child.rc == 0, child
    outcome = ast.literal_eval(child.stdout)
    assert outcome[0] == "RecursionError", child
    before, after = outcome[1]
    assert after == before, f"(C levels, Python levels) before the loop {before}, after {after}"
