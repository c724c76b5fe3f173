"""Checks a built kavri wheel: one stable-ABI build for CPython 3.12 and
later, holding the extension module, its type stub twice (beside the module
and as the stub-only package), the handler library's header with the package
that finds it, and nothing else.

    python check_wheel.py WHEEL
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

MODULE_FILES = {"kavri.abi3.so", "kavri.pyd"}
STUB = "kavri.pyi"
STUB_PACKAGE = "kavri-stubs/__init__.pyi"
HEADER_PACKAGE = {
    "kavri_handler_api/__init__.py",
    "kavri_handler_api/__main__.py",
    "kavri_handler_api/py.typed",
    "kavri_handler_api/include/handler_api.h",
}
EXPECTED = {STUB, STUB_PACKAGE} | HEADER_PACKAGE


def problems(wheel: Path) -> list[str]:
    found = []
    parts = wheel.name[: -len(".whl")].split("-")
    if len(parts) != 5 or parts[2:4] != ["cp312", "abi3"]:
        found.append("its tag is not cp312-abi3-<platform>")
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
        payload = {n for n in names if not n.split("/")[0].endswith(".dist-info")}
        modules = payload & MODULE_FILES
        if len(modules) != 1:
            found.append(f"expected one of {sorted(MODULE_FILES)}, found {sorted(modules)}")
        missing = sorted(EXPECTED - payload)
        if missing:
            found.append(f"missing: {missing}")
        # Both are installed from one source file; a type checker must not
        # see a different stub than an editor does.
        elif archive.read(STUB) != archive.read(STUB_PACKAGE):
            found.append(f"{STUB} and {STUB_PACKAGE} differ")
    extra = sorted(payload - MODULE_FILES - EXPECTED)
    if extra:
        found.append(f"unexpected files: {extra}")
    return found


def main() -> int:
    wheel = Path(sys.argv[1])
    found = problems(wheel)
    for problem in found:
        print(f"error: {wheel.name}: {problem}", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    raise SystemExit(main())
