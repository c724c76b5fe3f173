"""Reads memcheck's XML report and prints the errors that count.

Every memory error counts. A definite leak counts only when a frame of its
allocation stack lies in the module or the stand-in library: the interpreter
leaves much unfreed at exit by design, and its own leaks are not ours.
Exits 1 when anything counts.
"""

from __future__ import annotations

import re
import sys
import xml.etree.ElementTree as ElementTree

OURS = re.compile(r"(^|/)(kavri[^/]*|zebdochandler)\.(so|dll)$")


def frames(error):
    stack = error.find("stack")
    return [] if stack is None else stack.findall("frame")


def is_ours(frame) -> bool:
    return OURS.search(frame.findtext("obj", "")) is not None


def describe(error) -> str:
    what = error.find("what")
    text = what.text if what is not None else error.findtext("xwhat/text", "")
    lines = [f"{error.findtext('kind')}: {text}"]
    for frame in frames(error):
        where = frame.findtext("fn", "???")
        if frame.find("file") is not None:
            where += f" ({frame.findtext('file')}:{frame.findtext('line')})"
        lines.append(f"    {where} [{frame.findtext('obj', '?')}]")
    return "\n".join(lines)


def counted(error) -> bool:
    kind = error.findtext("kind", "")
    if not kind.startswith("Leak_"):
        return True
    return kind == "Leak_DefinitelyLost" and any(is_ours(f) for f in frames(error))


def main(path: str) -> int:
    root = ElementTree.parse(path).getroot()
    errors = [e for e in root.iter("error") if counted(e)]
    for error in errors:
        print(describe(error), file=sys.stderr)
    left_out = sum(1 for e in root.iter("error") if not counted(e))
    print(f"valgrind: {len(errors)} errors counted, {left_out} leak records of the "
          "interpreter's own left out", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
