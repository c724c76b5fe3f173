"""Checks the wheel of the example host package (examples/host-package): one
stable-ABI build, abi3 or abi3t as check_wheel.py tells them apart, holding
the typed lorvane package (py.typed) with kavri, kavri's type stub and
licence beside it, and the handler library in lorvane/_native/, and nothing
else (no kavri at the top level, no stub-only package, no header).

    python check_host_wheel.py WHEEL [--tag TAG]
"""

from __future__ import annotations

import zipfile
from pathlib import Path

from check_wheel import (ALL_MODULES, arguments, content_problems, for_windows, module_file,
                         payload, report, tag_problems)

REPO = Path(__file__).resolve().parent.parent
# Each as kavri's tree has it.
COPIES = {"lorvane/_native/kavri.pyi": REPO / "kavri" / "kavri.pyi",
          "lorvane/_native/kavri.LICENSE": REPO / "LICENSE"}
PACKAGE = {"lorvane/__init__.py", "lorvane/quindle.py", "lorvane/py.typed",
           "lorvane/_native/__init__.py", *COPIES}
NATIVE = "lorvane/_native/"


def problems(wheel: Path, tag: str | None = None) -> list[str]:
    found = tag_problems(wheel, tag)
    module = module_file(wheel, tag)
    library = "zebdochandler.dll" if for_windows(wheel) else "zebdochandler.so"
    # With a tag of neither build, the tag is what is wrong.
    allowed = frozenset() if module else frozenset(NATIVE + m for m in ALL_MODULES)
    required = PACKAGE | {NATIVE + name for name in (module, library) if name}
    with zipfile.ZipFile(wheel) as archive:
        files = payload(archive)
        found += content_problems(files, required, allowed)
        found += [f"{name} is not kavri's {source.name}" for name, source in COPIES.items()
                  if name in files and archive.read(name) != source.read_bytes()]
    return found


if __name__ == "__main__":
    args = arguments(__doc__)
    raise SystemExit(report(args.wheel, problems(args.wheel, args.tag)))
