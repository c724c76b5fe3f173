"""Checks the wheel of the example host package (examples/host-package): one
stable-ABI build for CPython 3.12 and later, holding the lorvane package with
kavri and the handler library in lorvane/_native/, and nothing else (no
kavri at the top level, no type stub).

    python check_host_wheel.py WHEEL
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

PACKAGE = {"lorvane/__init__.py", "lorvane/quindle.py", "lorvane/_native/__init__.py"}
NATIVE = {"lorvane/_native/kavri.abi3.so", "lorvane/_native/zebdochandler.so"}
NATIVE_WINDOWS = {"lorvane/_native/kavri.pyd", "lorvane/_native/zebdochandler.dll"}


def problems(wheel: Path) -> list[str]:
    found = []
    parts = wheel.name[: -len(".whl")].split("-")
    if len(parts) != 5 or parts[2:4] != ["cp312", "abi3"]:
        found.append("its tag is not cp312-abi3-<platform>")
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if not n.endswith("/")]
    payload = {n for n in names if not n.split("/")[0].endswith(".dist-info")}
    windows = parts[-1].startswith("win")
    expected = PACKAGE | (NATIVE_WINDOWS if windows else NATIVE)
    missing = sorted(expected - payload)
    if missing:
        found.append(f"missing: {missing}")
    extra = sorted(payload - expected)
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
