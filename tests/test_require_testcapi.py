"""require_testcapi, the gate of the allocation-failure and subinterpreter
tests: a CI run on Linux or macOS that lacks _testcapi fails, since there it
comes with every CPython build and its absence would pass over those tests;
Windows' distributions may leave it out (NuGet's, which cibuildwheel uses),
so there, as outside CI, they skip."""

from __future__ import annotations

import sys
import types

import pytest
import reliability


@pytest.mark.parametrize("platform, ci, present, outcome", [
    ("linux", "true", False, pytest.fail.Exception),
    ("darwin", "true", False, pytest.fail.Exception),
    ("win32", "true", False, pytest.skip.Exception),
    ("linux", None, False, pytest.skip.Exception),
    ("win32", None, False, pytest.skip.Exception),
    ("win32", "true", True, None),
    ("linux", "true", True, None),
])
def test_require_testcapi(monkeypatch, platform, ci, present, outcome):
    spec = object() if present else None
    monkeypatch.setattr(reliability, "sys", types.SimpleNamespace(platform=platform, executable=sys.executable))
    monkeypatch.setattr(reliability, "importlib", types.SimpleNamespace(
        util=types.SimpleNamespace(find_spec=lambda name: spec if name == "_testcapi" else None)))
    if ci is None:
        monkeypatch.delenv("CI", raising=False)
    else:
        monkeypatch.setenv("CI", ci)
    if outcome is None:
        reliability.require_testcapi()
    else:
        with pytest.raises(outcome, match="has no _testcapi"):
            reliability.require_testcapi()
