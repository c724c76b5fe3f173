"""Checks the wheel of the example host package (examples/host-package): one
stable-ABI build for CPython 3.12 and later, holding the typed lorvane
package (py.typed) with kavri, kavri's type stub and licence beside it, and
the handler library in lorvane/_native/, and nothing else (no kavri at the
top level, no stub-only package, no header).

    python check_host_wheel.py WHEEL
"""

from __future__ import annotations

import sys
import zipfile
from pathlib import Path

from check_wheel import content_problems, payload, report, tag_problems

REPO = Path(__file__).resolve().parent.parent
# Each as kavri's tree has it.
COPIES = {"lorvane/_native/kavri.pyi": REPO / "kavri" / "kavri.pyi",
          "lorvane/_native/kavri.LICENSE": REPO / "LICENSE"}
PACKAGE = {"lorvane/__init__.py", "lorvane/quindle.py", "lorvane/py.typed",
           "lorvane/_native/__init__.py", *COPIES}
NATIVE = {"lorvane/_native/kavri.abi3.so", "lorvane/_native/zebdochandler.so"}
NATIVE_WINDOWS = {"lorvane/_native/kavri.pyd", "lorvane/_native/zebdochandler.dll"}


def problems(wheel: Path) -> list[str]:
    found = tag_problems(wheel)
    with zipfile.ZipFile(wheel) as archive:
        files = payload(archive)
        windows = wheel.name[: -len(".whl")].split("-")[-1].startswith("win")
        found += content_problems(files, PACKAGE | (NATIVE_WINDOWS if windows else NATIVE))
        found += [f"{name} is not kavri's {source.name}" for name, source in COPIES.items()
                  if name in files and archive.read(name) != source.read_bytes()]
    return found


if __name__ == "__main__":
    raise SystemExit(report(Path(sys.argv[1]), problems(Path(sys.argv[1]))))
