"""Checks a built kavri wheel: one stable-ABI build, abi3 for CPython 3.12
and later or abi3t for free-threaded CPython 3.15 and later, holding the
extension module under that build's name, its type stub as the stub-only
package (where mypy and pyright both find it), the handler library's header
with the package that finds it, and nothing else.

    python check_wheel.py WHEEL [--tag TAG]

With --tag, the wheel is checked as if it bore that tag (cp315-abi3t): a
wheel of the abi3t build made on a GIL-enabled CPython is tagged for that
interpreter alone.
"""

from __future__ import annotations

import argparse
import sys
import zipfile
from pathlib import Path

# The module's file by the tag of its build's wheel; on Windows kavri.pyd for
# either. pip offers abi3 tags to GIL-enabled CPython alone and abi3t tags to
# free-threaded CPython alone.
MODULES = {"cp312-abi3": "kavri.abi3.so", "cp315-abi3t": "kavri.abi3t.so"}
WINDOWS_MODULE = "kavri.pyd"
ALL_MODULES = frozenset({*MODULES.values(), WINDOWS_MODULE})
STUB_PACKAGE = "kavri-stubs/__init__.pyi"
HEADER_PACKAGE = {
    "kavri_handler_api/__init__.py",
    "kavri_handler_api/__main__.py",
    "kavri_handler_api/py.typed",
    "kavri_handler_api/include/handler_api.h",
}
EXPECTED = {STUB_PACKAGE} | HEADER_PACKAGE


def for_windows(wheel: Path) -> bool:
    return wheel.name[: -len(".whl")].split("-")[-1].startswith("win")


def module_file(wheel: Path, tag: str | None = None) -> str | None:
    """The module file that the wheel's build has, by the wheel's tag (or
    `tag`); None for a tag of neither build."""
    parts = wheel.name[: -len(".whl")].split("-")
    if tag is None and len(parts) == 5:
        tag = "-".join(parts[2:4])
    if len(parts) != 5 or tag not in MODULES:
        return None
    return WINDOWS_MODULE if for_windows(wheel) else MODULES[tag]


def tag_problems(wheel: Path, tag: str | None = None) -> list[str]:
    if module_file(wheel, tag) is None:
        return [f"its tag is not {' or '.join(f'{t}-<platform>' for t in MODULES)}"]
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


def problems(wheel: Path, tag: str | None = None) -> list[str]:
    found = tag_problems(wheel, tag)
    module = module_file(wheel, tag)
    with zipfile.ZipFile(wheel) as archive:
        files = payload(archive)
        if module is None:  # its tag said what is wrong
            found += content_problems(files, EXPECTED, ALL_MODULES)
        else:
            found += content_problems(files, EXPECTED | {module})
    return found


def report(wheel: Path, found: list[str]) -> int:
    for problem in found:
        print(f"error: {wheel.name}: {problem}", file=sys.stderr)
    return 1 if found else 0


def arguments(doc: str) -> argparse.Namespace:
    """WHEEL [--tag TAG], for the script whose docstring is `doc`."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--tag", choices=sorted(MODULES))
    return parser.parse_args()


if __name__ == "__main__":
    args = arguments(__doc__)
    raise SystemExit(report(args.wheel, problems(args.wheel, args.tag)))
