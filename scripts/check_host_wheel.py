"""Checks the distributions of the example host package (examples/host-package).

    python check_host_wheel.py wheel WHEEL [--tag TAG]
        one stable-ABI build, abi3 or abi3t as check_wheel.py tells them
        apart (TAG for a wheel whose tag cannot say it), with a platform tag
        PyPI takes (manylinux, not linux), holding the typed lorvane package
        (py.typed) with kavri, kavri's type stub and licence beside it, and
        the handler library in lorvane/_native/, and nothing else (no kavri
        at the top level, no stub-only package, no header)
    python check_host_wheel.py sdist SDIST TREE
        the sdist made from the host's tree TREE, which holds kavri's tree at
        extern/kavri: it holds the host's own files and, of kavri's, exactly
        those that the host's sdist.include names
"""

from __future__ import annotations

import argparse
import tarfile
import tomllib
import zipfile
from pathlib import Path

from check_wheel import (ALL_MODULES, MODULES, content_problems, for_windows, module_file,
                         payload, report, tag_problems)

REPO = Path(__file__).resolve().parent.parent
# Each as kavri's tree has it.
COPIES = {"lorvane/_native/kavri.pyi": REPO / "kavri" / "kavri.pyi",
          "lorvane/_native/kavri.LICENSE": REPO / "LICENSE"}
PACKAGE = {"lorvane/__init__.py", "lorvane/quindle.py", "lorvane/py.typed",
           "lorvane/_native/__init__.py", *COPIES}
NATIVE = "lorvane/_native/"
KAVRI_TREE = "extern/kavri/"


def problems(wheel: Path, tag: str | None = None) -> list[str]:
    found = tag_problems(wheel, tag)
    platform = wheel.name[: -len(".whl")].split("-")[-1]
    if platform.startswith("linux_"):
        found.append(f"its platform tag {platform} is one PyPI refuses: repair it (auditwheel repair)")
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


def sdist_problems(sdist: Path, tree: Path) -> tuple[list[str], str]:
    """What is wrong with the sdist, and a line that says what it holds."""
    settings = tomllib.loads((tree / "pyproject.toml").read_text())["tool"]["scikit-build"]["sdist"]
    included = settings["include"]
    if settings["exclude"] != [KAVRI_TREE + "**"] or not all(
            path.startswith(KAVRI_TREE) and not any(c in path for c in "*?[!") for path in included):
        return [f"sdist.exclude must be [{KAVRI_TREE + '**'!r}] and sdist.include plain paths "
                f"below {KAVRI_TREE}: the check knows no other patterns"], ""
    files = {p.relative_to(tree).as_posix() for p in tree.rglob("*") if p.is_file()}
    kavri = {f for f in files if f.startswith(KAVRI_TREE)}
    wanted = (files - kavri) | {"PKG-INFO"} | {
        f for f in kavri if any(f == p or (p.endswith("/") and f.startswith(p)) for p in included)}
    with tarfile.open(sdist) as archive:
        members = {m.name.split("/", 1)[1] for m in archive.getmembers() if m.isfile()}
    found = []
    if wanted - members:
        found.append(f"the sdist lacks {sorted(wanted - members)}")
    if members - wanted:
        found.append(f"the sdist holds what its sdist.include does not name: {sorted(members - wanted)}")
    carried = len(members & kavri)
    return found, (f"host sdist: {len(members)} files, {carried} of them kavri's, as sdist.include "
                   f"names them ({len(kavri) - carried} of kavri's tree left out)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    wheel = commands.add_parser("wheel")
    wheel.add_argument("wheel", type=Path)
    wheel.add_argument("--tag", choices=sorted(MODULES))
    sdist = commands.add_parser("sdist")
    sdist.add_argument("sdist", type=Path)
    sdist.add_argument("tree", type=Path)
    args = parser.parse_args()
    if args.command == "wheel":
        return report(args.wheel, problems(args.wheel, args.tag))
    found, summary = sdist_problems(args.sdist, args.tree)
    if not found:
        print(summary)
    return report(args.sdist, found)


if __name__ == "__main__":
    raise SystemExit(main())
