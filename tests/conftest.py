"""Fixtures for kavri's tests.

The module under test is the one `pip install .` put into the active
environment. Each test gets a fresh directory holding a copy of that module
file and a copy of the stand-in handler library beside it: the library's
state and the module's single-phase init are per process and per file, so
no two tests share either.
"""

from __future__ import annotations

import dataclasses
import faulthandler
import importlib
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from standin_build import find_cmake, standin_directory  # noqa: E402
from support import HOST, LIB_NAME, TESTING  # noqa: E402

for _p in (str(TESTING), str(HOST)):
    if _p not in sys.path:
        sys.path.insert(0, _p)

from standin import StandIn  # noqa: E402

STANDIN_VARIANTS = {
    "default": Path(LIB_NAME),
    "noenable": Path("noenable") / LIB_NAME,
    "noconfigure": Path("noconfigure") / LIB_NAME,
}


def pytest_report_header(config):
    spec = importlib.util.find_spec("kavri")
    return f"kavri under test: {spec.origin if spec is not None else None}"


@pytest.fixture(scope="session")
def cmake() -> str:
    """The CMake the stand-ins are built with."""
    return find_cmake()


@dataclasses.dataclass
class Artifacts:
    module: Path  # the installed extension module file
    standins: Path  # directory of the built stand-in libraries

    def lib(self, variant: str = "default") -> Path:
        path = self.standins / STANDIN_VARIANTS[variant]
        if not path.is_file():
            pytest.skip(f"stand-in variant {variant!r} not built in {self.standins}")
        return path

    def put_library(self, directory: Path, variant: str = "default") -> Path:
        dest = Path(directory) / LIB_NAME
        shutil.copyfile(self.lib(variant), dest)
        return dest

    def layout(self, directory: Path, variant: str | None = "default") -> Path:
        """A directory with a copy of the module and, unless variant is None,
        the stand-in library beside it."""
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(self.module, directory / self.module.name)
        if variant is not None:
            self.put_library(directory, variant)
        return directory


@pytest.fixture(scope="session")
def artifacts() -> Artifacts:
    spec = importlib.util.find_spec("kavri")
    origin = spec.origin if spec is not None else None
    if origin is None or not origin.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        pytest.fail(
            f"kavri is not installed as an extension module (found {origin!r}); run `pip install .`"
        )
    return Artifacts(module=Path(origin), standins=standin_directory())


@pytest.fixture
def moddir(tmp_path, artifacts) -> Path:
    """This test's directory with the module copy and the stand-in library."""
    return artifacts.layout(tmp_path / "site")


@pytest.fixture
def standin(moddir):
    """Control of the stand-in library copy in moddir, reset around the test."""
    lib = StandIn(moddir / LIB_NAME)
    lib.reset()
    yield lib
    lib.release()
    lib.reset()


@pytest.fixture
def host():
    """The stand-in host bindings module, lorvane.quindle, with no fault set."""
    from lorvane import quindle

    quindle.reset()
    yield quindle
    quindle.reset()


def _drop_modules(name: str) -> None:
    parts = name.split(".")
    for i in range(len(parts), 0, -1):
        sys.modules.pop(".".join(parts[:i]), None)


@pytest.fixture
def import_kavri(moddir, host):
    """import_kavri(directory=moddir, name="kavri") imports a fresh module
    object from `directory`, dropping any earlier one from sys.modules."""
    added: list[str] = []
    names = {"kavri"}

    def _import(directory: Path | None = None, name: str = "kavri"):
        directory = str(directory if directory is not None else moddir)
        names.add(name)
        _drop_modules(name)
        if directory not in sys.path:
            sys.path.insert(0, directory)
            added.append(directory)
        importlib.invalidate_caches()
        return importlib.import_module(name)

    yield _import
    for name in names:
        _drop_modules(name)
    for directory in added:
        sys.path.remove(directory)
    importlib.invalidate_caches()


@pytest.fixture
def kavri(import_kavri, standin):
    """A fresh kavri from moddir, with its stand-in library reset."""
    return import_kavri()


@pytest.fixture
def active(kavri, standin, host):
    """kavri after a successful unlock(), with records and host count cleared."""
    kavri.unlock()
    standin.reset()
    host.reset()
    return kavri


@dataclasses.dataclass
class Child:
    rc: int
    stdout: str
    stderr: str

    def __str__(self):
        return f"rc={self.rc}\n--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}"


@pytest.fixture
def run_child(moddir):
    """run_child(code, *flags, path=None, cwd=None, env_extra=None) runs code
    in a new interpreter (sys.executable) with PYTHONPATH set to `path`
    (default: moddir, testing/host, testing), KAVRI_TEST_LIB naming the
    library copy, and the variables of env_extra.
    """

    def _run(code: str, *flags: str, path=None, cwd=None, timeout: float = 120,
             env_extra: dict[str, str] | None = None) -> Child:
        entries = path if path is not None else [moddir, HOST, TESTING]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(str(p) for p in entries)
        env["KAVRI_TEST_LIB"] = str(moddir / LIB_NAME)
        env.pop("PYTHONWARNINGS", None)
        env.update(env_extra or {})
        proc = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            cwd=str(cwd if cwd is not None else moddir),
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        return Child(proc.returncode, proc.stdout, proc.stderr)

    return _run


@dataclasses.dataclass
class OpenSpy:
    log: Path
    env: dict[str, str]  # for run_child(env_extra=...)

    def opened(self) -> list[tuple[int, str]]:
        """(flags, path) of every open() recorded so far."""
        if not self.log.exists():
            return []
        lines = self.log.read_text().splitlines()
        return [(int(flags), path) for flags, path in (line.split(" ", 1) for line in lines)]


@pytest.fixture
def open_spy(artifacts, tmp_path) -> OpenSpy:
    """Records, in a child run with its env, every open() of a path that
    contains the handler library's name (Linux only)."""
    if not sys.platform.startswith("linux"):
        pytest.skip("the open() spy is built on Linux only")
    library = artifacts.standins / "open_spy.so"
    if not library.is_file():
        pytest.fail(f"{artifacts.standins} holds no open_spy.so")
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    log = tmp_path / "opened.log"
    return OpenSpy(log, {"LD_PRELOAD": preload, "OPEN_SPY_LOG": str(log),
                         "OPEN_SPY_MATCH": Path(LIB_NAME).stem})


_real_stderr_fd: int | None = None


def pytest_configure(config):
    # Output capture is suspended here, so this is the terminal's stderr,
    # which deadlock_guard writes to while a test's own output is captured.
    global _real_stderr_fd
    _real_stderr_fd = os.dup(sys.__stderr__.fileno())


@pytest.fixture
def deadlock_guard():
    """Ends the whole run with every thread's traceback if the test is still
    running after 120 s: a thread that blocks while holding the interpreter
    lock would otherwise hang the run for good."""
    faulthandler.dump_traceback_later(120, exit=True, file=_real_stderr_fd)
    yield
    faulthandler.cancel_dump_traceback_later()
