"""The stand-in handler libraries the suite and the docs' examples run
against: the directory KAVRI_STANDIN_DIR names, or build/standins, built
here with CMake."""

from __future__ import annotations

import contextlib
import functools
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from support import LIB_NAME, REPO, TESTING


def find_cmake() -> str:
    chosen = os.environ.get("KAVRI_CMAKE")
    if chosen:
        if shutil.which(chosen) is None:
            pytest.fail(f"KAVRI_CMAKE={chosen} is not an executable")
        return chosen
    venv_bin = Path(sys.executable).parent
    found = shutil.which("cmake", path=os.pathsep.join([str(venv_bin), os.environ.get("PATH", "")]))
    if found is None:
        pytest.fail("cmake is needed to build the stand-in handler library (pip install cmake)")
    return found


# Once per process: the docs' pages and the suite's session each ask.
@functools.cache
def standin_directory() -> Path:
    """The directory of the stand-in libraries, built if need be."""
    prebuilt = os.environ.get("KAVRI_STANDIN_DIR")
    if prebuilt:
        out = Path(prebuilt).resolve()
        if not (out / LIB_NAME).is_file():
            pytest.fail(f"KAVRI_STANDIN_DIR={prebuilt} holds no {LIB_NAME}")
        return out
    out = REPO / "build" / "standins"
    cmake = find_cmake()
    # pytest-xdist's workers each get here: one builds, the others then find
    # the build up to date.
    with _exclusive_lock(out.parent / "standins.lock"):
        _run_standin_build(cmake, out)
    return out


@contextlib.contextmanager
def _exclusive_lock(path: Path):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a+b") as file:
        if sys.platform == "win32":
            import msvcrt

            file.seek(0)
            while True:
                try:
                    msvcrt.locking(file.fileno(), msvcrt.LK_LOCK, 1)  # gives up after 10 s
                    break
                except OSError:
                    pass
        else:
            import fcntl

            fcntl.flock(file.fileno(), fcntl.LOCK_EX)
        yield  # closing the file lets the lock go


def _run_standin_build(cmake: str, out: Path) -> None:
    configure = [cmake, "-S", str(TESTING), "-B", str(out), "-DCMAKE_BUILD_TYPE=Release", "-DZEB_STANDIN_RECORDING=ON"]
    if sys.platform == "darwin":
        # The interpreter's architecture, which under Rosetta is not the machine's.
        configure.append(f"-DCMAKE_OSX_ARCHITECTURES={platform.machine()}")
    for cmd in (
        configure,
        [cmake, "--build", str(out), "--config", "Release", "--parallel"],
    ):
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            pytest.fail(f"stand-in build failed: {' '.join(cmd)}\n{proc.stdout}\n{proc.stderr}")
