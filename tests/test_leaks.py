"""Reference and memory leaks of every path, success and error alike.

Each case runs in a child interpreter (tests/leak_rounds.py) with the
method of CPython's regression test runner: warm-up rounds, then measured
rounds of the allocated-block count after a full collection; a leak is
growth in every measured round (of half a block per call where each call
imports a fresh module, see leak_rounds.Case). The objects passed in (handler, setting
ints, locale bytes) must keep their reference counts. The control cases
leak on purpose, to show that each check catches the smallest leak.
"""

from __future__ import annotations

import json
import subprocess
import sys

import pytest
from leak_rounds import CALLS, CASES, RUNS, WARMUPS
from reliability import TESTS, child_env

CONTROLS = [name for name in CASES if name.startswith("control-")]


def run_case(name, artifacts, tmp_path):
    case = CASES[name]
    moddir = artifacts.layout(tmp_path / "site", case.variant)
    proc = subprocess.run([sys.executable, str(TESTS / "leak_rounds.py"), name],
                          env=child_env(moddir), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0 and proc.stderr == "", proc
    result = json.loads(proc.stdout.splitlines()[-1])
    leaked = result["blocks_counted"] and all(delta >= result["threshold"] for delta in result["deltas"])
    references = {name: counts for name, counts in result["refcounts"].items() if counts[0] != counts[1]}
    return case, result, leaked, references


@pytest.mark.parametrize("name", [name for name in CASES if name not in CONTROLS])
def test_path_leaks_neither_blocks_nor_references(name, artifacts, tmp_path):
    case, result, leaked, references = run_case(name, artifacts, tmp_path)
    print(f"{name}: {WARMUPS} warm-up and {RUNS} measured rounds of {CALLS} calls, "
          f"deltas {result['deltas']}, leak threshold {result['threshold']} per round"
          + ("" if result["blocks_counted"] else " (blocks not counted: no pymalloc)"))
    # The path taken is the one named: a success, or the error it is about.
    assert result["outcome"] == (case.expect or "ok"), result
    assert not leaked, f"every measured round grew: {result['deltas']}"
    assert not references, f"reference counts changed (before, after): {references}"


@pytest.mark.parametrize("name", CONTROLS)
def test_each_check_catches_a_deliberate_leak(name, artifacts, tmp_path):
    _, result, leaked, references = run_case(name, artifacts, tmp_path)
    if not (result["blocks_counted"] or result["refcounts"]):
        pytest.skip("allocated blocks are counted by pymalloc only, not under PYTHONMALLOC=malloc")
    assert leaked or references, result
