"""Checks the abi3t build of the module as built for Linux, with the CPython
3.15 or later it is built for: every name of CPython it leaves undefined is
in the stable ABI as this interpreter's own list has it
(test/test_stable_abi_ctypes.py, read as python3_def.py reads it), and the
one name it exports is PyModExport_kavri. abi3audit cannot tell: it counts
PyModExport_kavri, which the abi3t entry is, as a name outside abi3.

    python check_abi3t.py MODULE

Prints one line when all is well; otherwise what is wrong, and exits 1.
"""

from __future__ import annotations

import platform
import subprocess
import sys
from pathlib import Path

import _testcapi
from python3_def import CPYTHON_NAME, stable_abi

EXPORT = "PyModExport_kavri"


def dynamic_symbols(module: Path) -> tuple[set[str], set[str]]:
    """The names the module's dynamic symbol table leaves undefined, and
    those it defines (nm -D, without the symbol versions)."""
    listing = subprocess.run(["nm", "-D", "-P", str(module)], check=True,
                             capture_output=True, text=True).stdout
    undefined, defined = set(), set()
    for line in listing.splitlines():
        name, kind = line.split()[:2]
        (undefined if kind in "Uwv" else defined).add(name.split("@")[0])
    return undefined, defined


def problems(module: Path) -> list[str]:
    if sys.version_info < (3, 15):
        return [f"abi3t is CPython 3.15's; this is {platform.python_version()}"]
    undefined, defined = dynamic_symbols(module)
    used = {name for name in undefined if CPYTHON_NAME.match(name)}
    found = []
    if not used:
        found.append("it takes nothing of CPython: nm found no symbols")
    outside = sorted(used - stable_abi(_testcapi.get_feature_macros()))
    if outside:
        found.append(f"not in CPython {platform.python_version()}'s stable ABI: "
                     + ", ".join(outside))
    if defined != {EXPORT}:
        found.append(f"it exports {sorted(defined)}, not {EXPORT} alone")
    return found


if __name__ == "__main__":
    module = Path(sys.argv[1])
    found = problems(module)
    for problem in found:
        print(f"error: {module.name}: {problem}", file=sys.stderr)
    if not found:
        print(f"{module.name}: exports {EXPORT} alone; each of the names it takes of CPython is "
              f"in CPython {platform.python_version()}'s stable ABI")
    raise SystemExit(1 if found else 0)
