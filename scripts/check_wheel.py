"""Checks a built kavri wheel: one stable-ABI build for CPython 3.12 and
later, holding the extension module, its type stub as the stub-only package
(where mypy and pyright both find it), the handler library's header with the
package that finds it, and nothing else.

    python check_wheel.py WHEEL
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

MODULE_FILES = {"kavri.abi3.so", "kavri.pyd"}
STUB_PACKAGE = "kavri-stubs/__init__.pyi"
HEADER_PACKAGE = {
    "kavri_handler_api/__init__.py",
    "kavri_handler_api/__main__.py",
    "kavri_handler_api/py.typed",
    "kavri_handler_api/include/handler_api.h",
}
EXPECTED = {STUB_PACKAGE} | HEADER_PACKAGE


def tag_problems(wheel: Path) -> list[str]:
    parts = wheel.name[: -len(".whl")].split("-")
    if len(parts) != 5 or parts[2:4] != ["cp312", "abi3"]:
        return ["its tag is not cp312-abi3-<platform>"]
    return []


def payload(archive: zipfile.ZipFile) -> set[str]:
    """The files a wheel installs, its .dist-info aside."""
    names = [n for n in archive.namelist() if not n.endswith("/")]
    return {n for n in names if not n.split("/")[0].endswith(".dist-info")}


def content_problems(files: set[str], required: set[str],
                     allowed: frozenset[str] = frozenset()) -> list[str]:
    """What `files` lacks of `required`, and what it holds beyond that and
    `allowed`."""
    found = []
    missing = sorted(required - files)
    if missing:
        found.append(f"missing: {missing}")
    extra = sorted(files - required - allowed)
    if extra:
        found.append(f"unexpected files: {extra}")
    return found


def problems(wheel: Path) -> list[str]:
    found = tag_problems(wheel)
    with zipfile.ZipFile(wheel) as archive:
        files = payload(archive)
        modules = files & MODULE_FILES
        if len(modules) != 1:
            found.append(f"expected one of {sorted(MODULE_FILES)}, found {sorted(modules)}")
        found += content_problems(files, EXPECTED, frozenset(MODULE_FILES))
    return found


def report(wheel: Path, found: list[str]) -> int:
    for problem in found:
        print(f"error: {wheel.name}: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    raise SystemExit(report(Path(sys.argv[1]), problems(Path(sys.argv[1]))))
