"""Measures the figures of tests/test_recursion.py's KNOWN_STACKS for the
interpreter that runs it: the smallest thread stack on which each runaway
loop of that test still ends in RecursionError.

    KAVRI_STANDIN_DIR=DIR python scripts/measure_stacks.py

Run it with the interpreter of an environment the suite runs in (kavri
installed, pytest there, the stand-ins built in DIR), on the machine whose
row it measures. Each loop runs in a child, as in the test; a stack is
tried in steps of 4 KiB.
"""

from __future__ import annotations

import concurrent.futures
import importlib.util
import inspect
import os
import platform
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(REPO / "tests")]

import test_recursion  # noqa: E402
from support import HOST, LIB_NAME, TESTING  # noqa: E402

STEP = 4 * 1024
LOWEST, HIGHEST = 32 * 1024, 64 * 1024 * 1024  # threading.stack_size's floor; far past any need


def loops() -> list[str]:
    test = test_recursion.test_runaway_reentrance_ends_in_recursion_error_on_a_small_stack
    [entries] = [mark.args[1] for mark in test.pytestmark if mark.name == "parametrize"]
    return list(entries)


def ends_in_recursion_error(directory: Path, entry: str, stack: int) -> bool:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(map(str, [directory, HOST, TESTING])),
               KAVRI_TEST_LIB=str(directory / LIB_NAME))
    code = test_recursion.RUNAWAY_REENTRANCE.format(
        entry=entry, stack=stack, measure=False,
        deepest_nested_repr=inspect.getsource(test_recursion.deepest_nested_repr))
    child = subprocess.run([sys.executable, "-c", code], cwd=directory, env=env,
                           capture_output=True, text=True, timeout=900)
    return child.returncode == 0 and child.stdout == "['RecursionError']\n"


def smallest_stack(directory: Path, entry: str) -> int:
    low, high = LOWEST // STEP, HIGHEST // STEP
    if not ends_in_recursion_error(directory, entry, high * STEP):
        raise SystemExit(f"error: {entry} does not end in RecursionError even on {HIGHEST} bytes")
    while low < high:
        middle = (low + high) // 2
        if ends_in_recursion_error(directory, entry, middle * STEP):
            high = middle
        else:
            low = middle + 1
    return low * STEP


def main() -> None:
    spec = importlib.util.find_spec("kavri")
    standins = os.environ.get("KAVRI_STANDIN_DIR")
    if spec is None or spec.origin is None or not standins:
        raise SystemExit("error: needs kavri installed and KAVRI_STANDIN_DIR naming the stand-ins")
    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        shutil.copyfile(spec.origin, directory / Path(spec.origin).name)
        shutil.copyfile(Path(standins) / LIB_NAME, directory / LIB_NAME)
        entries = loops()
        with concurrent.futures.ThreadPoolExecutor(len(entries)) as pool:
            sizes = dict(zip(entries, pool.map(lambda entry: smallest_stack(directory, entry), entries)))
    for entry, size in sizes.items():
        print(f"{entry}: {size // 1024} KiB")
    print(f"every loop: {max(sizes.values()) // 1024} KiB, on {sys.platform} {platform.machine()}, "
          f"CPython {platform.python_version()}, {test_recursion.c_recursion_levels()} C recursion levels")


if __name__ == "__main__":
    main()
