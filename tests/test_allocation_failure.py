"""Allocation failure at every point of every path.

Each path runs in child interpreters (tests/nomemory_sweep.py) that fail
the i-th allocation for every i until the path makes no further allocation,
and judge each outcome: an exception, never SystemError and never a lost
result; the module works afterwards and g_handler is set only with
g_zebdochandler. A child that dies is restarted after the i it died at, so
every crash is put down to its own i and the sweep still goes to the end.

`-rP` shows each path's figures: allocation points swept, how many of them
made the path fail, and the exception types seen.
"""

from __future__ import annotations

import dataclasses
import json
import os
import platform
import subprocess
import sys

import pytest
from reliability import TESTS, child_env, require_testcapi, spare_module
from support import multi_phase

SWEEP = TESTS / "nomemory_sweep.py"
INTERPRETER_FAULT = 75  # nomemory_sweep.INTERPRETER_FAULT
# A child runs hundreds of attempts; under the sanitizers on CPython 3.13
# the import sweep's second child takes some 100 s alone, more on a busy
# machine. Past this it counts as hung.
CHILD_TIMEOUT = 600 if os.environ.get("ASAN_OPTIONS") else 120

# CPython's extension loader crashes when an allocation fails while it enters
# a single-phase module file's first load in its extension cache:
# import_run_extension goes on without the entry, and
# finish_singlephase_extension reads through the NULL. A file loaded before is
# found in the cache, so only the first-import path meets it, and only with
# the single-phase build. Seen on exactly these releases (3.12.1 does not
# crash); every other one runs the sweep, so a release with a fix shows.
LOADER_CRASHES = {(3, 13, 0), (3, 13, 15), (3, 14, 8), (3, 15, 0)}
LOADER_FAULTS = pytest.mark.skipif(
    sys.version_info[:3] in LOADER_CRASHES and not multi_phase(),
    reason=f"CPython {platform.python_version()}'s extension loader crashes when an allocation "
           "fails while it caches a module file's first load")

PATHS = [
    "import",
    pytest.param("first-import", marks=LOADER_FAULTS),
    "first-unlock",
    "first-unlock-enable-fails",
    "unlock-active",
    "get-ctx",
    "enable",
    "configure",
    "configure-fails",
    "configure-missing-arguments",
]


@dataclasses.dataclass
class Sweep:
    points: int | None = None
    failed: int = 0
    outcomes: set = dataclasses.field(default_factory=set)
    problems: list = dataclasses.field(default_factory=list)
    crashes: list = dataclasses.field(default_factory=list)
    interpreter_faults: list = dataclasses.field(default_factory=list)
    children: int = 0


def run_sweep(path: str, env: dict) -> Sweep:
    sweep = Sweep()
    first = 0
    while sweep.points is None:
        sweep.children += 1
        command = [sys.executable, "-X", "faulthandler", str(SWEEP), path, str(first)]
        try:
            proc = subprocess.run(command, env=env, capture_output=True, text=True,
                                  timeout=CHILD_TIMEOUT)
            stdout, stderr, rc = proc.stdout, proc.stderr, proc.returncode
        except subprocess.TimeoutExpired as timeout:
            stdout = (timeout.stdout or b"").decode(errors="replace")
            stderr = (timeout.stderr or b"").decode(errors="replace")
            rc = "hung"
        last_begin, fault = None, None
        for line in stdout.splitlines():
            kind, _, payload = line.partition(" ")
            if kind == "begin":
                last_begin = payload
            elif kind == "result":
                record = json.loads(payload)
                if record["effect"] and isinstance(record["i"], int):
                    sweep.failed += 1
                    sweep.outcomes.add(record["outcome"])
                sweep.problems += [f"i={record['i']}: {p}" for p in record.get("problems", [])]
                fault = record.get("interpreter_fault")
                if fault:
                    sweep.interpreter_faults.append((record["i"], fault))
            elif kind == "done":
                done = json.loads(payload)
                if done["points"] is None:
                    pytest.fail(f"the {path} sweep did not converge")
                sweep.points = done["points"]
        if sweep.points is not None:
            break
        if last_begin is None:
            pytest.fail(f"the {path} sweep failed before its first attempt (rc={rc})\n{stderr}")
        if not (rc == INTERPRETER_FAULT and fault):
            sweep.crashes.append(f"i={last_begin}: rc={rc}\n{stderr[-3000:]}")
        # A hang costs the whole timeout each time: one is reported, not more.
        if rc == "hung" or len(sweep.crashes) > 20:
            break
        first = int(last_begin.split()[0]) + 1
    return sweep


@pytest.fixture
def sweep_env(moddir, artifacts, tmp_path):
    require_testcapi()
    return child_env(moddir, KAVRI_SWEEP_MODULE=str(spare_module(artifacts, tmp_path / "spare")))


@pytest.mark.parametrize("path", PATHS)
def test_every_allocation_failure_raises_and_leaves_the_module_working(path, sweep_env):
    sweep = run_sweep(path, sweep_env)
    print(f"{path}: {sweep.points} allocation points, {sweep.failed} made it fail "
          f"({', '.join(sorted(sweep.outcomes)) or 'nothing'}); {sweep.children} child "
          f"process(es); stopped at interpreter faults: {sweep.interpreter_faults or 'none'}")
    assert not sweep.crashes, "\n\n".join(sweep.crashes)
    assert not sweep.problems, "\n".join(sweep.problems)
    if path == "unlock-active":
        # Once active, unlock() tests the stored library's truth and allocates nothing.
        assert sweep.points == 0, sweep
    else:
        # The sweep reached the path: some allocation in it made it fail.
        assert sweep.failed > 0, sweep
    assert not (sweep.outcomes & {"SystemError"}), sweep.outcomes
