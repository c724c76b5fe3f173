"""Writes the module definition (.def) of python3.dll that lists what the
module's Windows objects take from CPython, for dlltool to make an import
library of.

    python3_def.py [--dll NAME --list LIST] NM OUTPUT OBJECT...

NM is the cross toolchain's nm. Every name in CPython's namespace (Py...,
_Py...) that the objects use and do not define must be part of the stable ABI
on Windows, as this interpreter's version has it, or the script fails with
the names that are not. The stable ABI's list comes from the standard
library's own test of it (test/test_stable_abi_ctypes.py, generated from
CPython's stable_abi.toml), the one list an installed CPython carries; LIST
names another version's, and NAME the DLL in place of python3.dll.
"""

import argparse
import ast
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

CPYTHON_NAME = re.compile(r"_?Py")
# Names the objects reach through a dllimport declaration.
IMPORT_PREFIX = "__imp_"
# Stable ABI functions that the test leaves out, because a build with
# Py_TRACE_REFS exports them under other names; python3.dll has them.
LEFT_OUT_OF_TEST = {"PyModule_Create2", "PyModule_FromDefAndSpec2"}


def stable_abi(macros: dict[str, object] | None = None, path: Path | None = None) -> set[str]:
    """The stable ABI's names as this interpreter's version has it: with
    `macros`, those of a build whose feature macros these are; without, those
    that python3.dll exports on Windows.

    The test module is read, not imported: it needs _testcapi, and its lists
    depend on the platform it runs on. It adds the names of each feature macro
    in an `if feature_macros['NAME']:` block; a macro counts when `macros`
    sets it, or without them when the module's WINDOWS_FEATURE_MACROS says it
    is always set on Windows.
    """
    if path is None:
        path = Path(sysconfig.get_path("stdlib")) / "test" / "test_stable_abi_ctypes.py"
    try:
        tree = ast.parse(path.read_text(encoding="utf-8"))
    except OSError as error:
        sys.exit(f"error: cannot read the stable ABI's list ({error}); "
                 "it comes with CPython's test package")
    base: tuple[str, ...] | None = None
    windows_macros: dict[str, object] | None = None
    by_macro: dict[str, tuple[str, ...]] = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and \
                isinstance(node.targets[0], ast.Name):
            if node.targets[0].id == "SYMBOL_NAMES":
                base = ast.literal_eval(node.value)
            elif node.targets[0].id == "WINDOWS_FEATURE_MACROS":
                windows_macros = ast.literal_eval(node.value)
        elif isinstance(node, ast.If) and isinstance(node.test, ast.Subscript) and \
                len(node.body) == 1 and isinstance(node.body[0], ast.AugAssign):
            macro = ast.literal_eval(node.test.slice)
            by_macro[macro] = ast.literal_eval(node.body[0].value)
    if base is None or windows_macros is None:
        sys.exit(f"error: {path} does not have the layout this script reads "
                 "(SYMBOL_NAMES, WINDOWS_FEATURE_MACROS)")
    names = set(base) | LEFT_OUT_OF_TEST
    for macro, extra in by_macro.items():
        if (windows_macros if macros is None else macros).get(macro) is True:
            names.update(extra)
    return names


def imported_names(nm: str, objects: list[str]) -> set[str]:
    """The CPython names the objects leave undefined."""
    listing = subprocess.run([nm, "-P", "-g", *objects], check=True,
                             capture_output=True, text=True).stdout
    undefined, defined = set(), set()
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue  # an object's header line
        name, kind = fields[0], fields[1]
        if kind == "U":
            undefined.add(name.removeprefix(IMPORT_PREFIX))
        else:
            defined.add(name)
    return {name for name in undefined - defined if CPYTHON_NAME.match(name)}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dll", default="python3.dll")
    parser.add_argument("--list", type=Path)
    parser.add_argument("nm")
    parser.add_argument("output", type=Path)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    used = imported_names(args.nm, args.objects)
    if not used:
        sys.exit("error: the objects use nothing of CPython; nm found no symbols")
    outside = sorted(used - stable_abi(path=args.list))
    if outside:
        version = args.list or "CPython %d.%d" % sys.version_info[:2]
        sys.exit(f"error: not in the stable ABI on Windows ({version}): " + ", ".join(outside))
    args.output.write_text(
        f"LIBRARY {args.dll}\nEXPORTS\n" + "".join(f"    {name}\n" for name in sorted(used)),
        encoding="ascii")


if __name__ == "__main__":
    main()
