"""Runaway re-entrance: a loop through the module's functions ends in
RecursionError, as a Python module's would, also on a thread with a small
stack."""

from __future__ import annotations

import functools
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
elif entry == "unlock_truth":
    kavri.g_zebdochandler = Library()  # its truth test unlocks again
elif entry == "unlock_activation":
    kavri.g_zebdochandler = None  # activating, the platform check unlocks again
    kavri.platform = types.SimpleNamespace(system=lambda: kavri.unlock())
else:
    kavri._get_ctx = loops[entry]  # the wrapper's context fetch calls the wrapper
outcome = []
def run():
    try:
        loops[entry]()
    except RecursionError:
        outcome.append("RecursionError")
threading.stack_size({stack})
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(outcome)
"""


@functools.cache
def c_recursion_levels() -> int:
    """How deep this interpreter lets C code recurse: the deepest nested list
    whose repr() does not raise RecursionError."""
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


# Thread stacks that every loop below fits in, where that was measured:
# (sys.platform, machine) -> [(C recursion levels, stack bytes)], the first
# entry whose levels cover this interpreter's. The stack a loop needs is the
# levels CPython allows times the module's C frames per level, and those
# depend on the compiler and the architecture (MSVC on Windows, Clang on
# macOS arm64 use others), so elsewhere the test skips rather than guess.
# Linux x86_64, GCC 12 at -O3: CPython 3.12.1 (1500 levels) needs at most
# 420 KiB of 512, 3.13.0 (10000 levels) at most 2432 KiB of 4096. CPython
# 3.14 and later bound C recursion by the thread's own stack, whatever its
# size: the smallest size above holds there (3.14.8 and 3.15.0, GCC 16).
# Linux aarch64 and s390x, GCC 16 at -O3, measured only on CPython 3.14.8
# (Debian testing under qemu 11.1.2: `KAVRI_MEASURE_STACKS=1 bash
# scripts/test-emulated.sh ARCH -k recursion`): every loop needs 128 KiB on
# aarch64 and 52 KiB on s390x. 3.12 and 3.13, which count levels, were not
# measured there, so they skip.
FROM_3_14 = 0  # a level count no interpreter has: the row holds where the stack bounds recursion
KNOWN_STACKS = {
    ("linux", "x86_64"): [(1500, 512 * 1024), (10000, 4096 * 1024)],
    ("linux", "aarch64"): [(FROM_3_14, 256 * 1024)],
    ("linux", "s390x"): [(FROM_3_14, 64 * 1024)],
}
STACK_BOUND = sys.version_info >= (3, 14)


def known_stack() -> int | None:
    sizes = KNOWN_STACKS.get((sys.platform, platform.machine()), [])
    if STACK_BOUND:
        return min((stack for _, stack in sizes), default=None)
    levels = c_recursion_levels()
    return next((stack for limit, stack in sizes if levels <= limit), None)


# A Python module looping like this ends in RecursionError; so must this
# one, whose every round adds C frames, also on a thread with a small stack.
@pytest.mark.skipif(bool(os.environ.get("ASAN_OPTIONS")), reason="sanitizer frames are larger")
@pytest.mark.parametrize("entry", ["configure", "configure_in_c_only", "enable", "get_ctx",
                                   "unlock_truth", "unlock_activation"])
def test_runaway_reentrance_ends_in_recursion_error_on_a_small_stack(run_child, entry):
    stack = known_stack()
    if stack is None:
        pytest.skip(f"no thread stack measured for {c_recursion_levels()} C recursion levels on "
                    f"{sys.platform} {platform.machine()}; known: Linux x86_64 with GCC, "
                    "aarch64 and s390x from 3.14 on")
    child = run_child(RUNAWAY_REENTRANCE.format(entry=entry, stack=stack))
    assert (child.rc, child.stdout) == (0, "['RecursionError']\n"), child
