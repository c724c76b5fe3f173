"""Helpers shared by the reliability tests (allocation failure, leaks,
subinterpreters, hostile input)."""

from __future__ import annotations

import importlib.util
import os
import shutil
import sys
from pathlib import Path

import pytest
from support import HOST, LIB_NAME, TESTING

TESTS = Path(__file__).resolve().parent


def require_testcapi() -> None:
    """_testcapi ships with CPython's builds for Linux and macOS: a CI run
    without it there would silently prove nothing, so it is a failure there,
    elsewhere a skip. Windows' distributions may leave it out (NuGet's, which
    cibuildwheel uses, has no test modules), so there it is always a skip."""
    if importlib.util.find_spec("_testcapi") is not None:
        return
    text = f"{sys.executable} has no _testcapi (CPython's test extension)"
    if sys.platform == "win32":
        pytest.skip(f"{text}: this Windows distribution of CPython leaves it out")
    if os.environ.get("CI"):
        pytest.fail(text)
    pytest.skip(text)


def child_env(moddir: Path, **extra: str) -> dict[str, str]:
    """The environment of a child interpreter that imports kavri from moddir
    next to the stand-in library, with the stand-in host."""
    env = dict(os.environ)
    env.pop("PYTHONWARNINGS", None)
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in (moddir, HOST, TESTING, TESTS))
    env["KAVRI_TEST_LIB"] = str(moddir / LIB_NAME)
    env.update(extra)
    return env


def spare_module(artifacts, directory: Path) -> Path:
    """A copy of the module file the process has not loaded yet."""
    directory.mkdir(parents=True, exist_ok=True)
    return Path(shutil.copy(artifacts.module, directory / artifacts.module.name))
