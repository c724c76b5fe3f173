"""The page of benchmark figures, docs/performance-figures.md: the one place
that holds the instruction counts, the figures the test run checks again.
`bash benchmarks/run.sh` writes it; `bash benchmarks/run.sh --check` (the
`instructions` job of the test run) recounts them and compares them with it.
The times, which no other machine would reproduce, it prints and keeps off
the page.

    python figures.py machine
        prints the machine's description, as the page gives it
    python figures.py write PAGE --instructions FILE --compiler TEXT
        writes the page from what instructions.py printed
"""

from __future__ import annotations

import argparse
import datetime
import os
import platform
import re
import subprocess
import sys
from pathlib import Path

PAGE = Path(__file__).resolve().parent.parent / "docs" / "performance-figures.md"
# How far a recounted median may lie from the page's, as a share of the
# page's count, for kavri's column and the plain module's alike. Measured
# over 15 seeds: one seed's count of kavri differs from another's by up to
# 30% on unlock(), 7% on _get_ctx() and 3% on configure and enable (the
# string hashes decide its dictionaries' probes); the median of five seeds
# moves by up to 4.4% on unlock() and 0.6% on the other rows when five other
# seeds are taken; and the same build counted twice with the same seeds
# gives the same counts to the instruction. So with the page's seeds a
# drift past 2% is a change of the code, the interpreter or the compiler
# (about one dictionary probe on unlock()), not noise.
TOLERANCE = 0.02
INSTRUCTIONS_HEADING = "## Instructions per call"
TOLERANCE_LINE = re.compile(r"^Tolerance of the check: (?P<percent>[0-9.]+)% ", re.M)
ROW = re.compile(r"^\| (?P<label>[^|]+?) \| (?P<kavri>\d+) \| (?P<spread>\d+) \| (?P<plain>\d+) \|", re.M)


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def operating_system() -> str:
    try:
        release = dict(line.split("=", 1) for line in
                       Path("/etc/os-release").read_text().splitlines() if "=" in line)
        name = release.get("PRETTY_NAME", "").strip('"')
    except OSError:
        name = ""
    return ", ".join(filter(None, [name, f"{platform.system()} {platform.release()}"]))


def valgrind_version() -> str:
    try:
        return subprocess.run(["valgrind", "--version"], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "no valgrind"


def machine() -> list[str]:
    return [
        f"CPU: {cpu_model()}, {os.cpu_count()} logical processors, {platform.machine()}",
        f"OS: {operating_system()}",
        f"Python: CPython {platform.python_version()}, built with {platform.python_compiler()}",
        f"Callgrind: {valgrind_version()}",
    ]


def write(page: Path, instructions: str, compiler: str) -> None:
    when = datetime.datetime.now(datetime.UTC).strftime("%d %B %Y, %H:%M UTC")
    lines = [
        "# Performance figures",
        "",
        "<!-- Written by `bash benchmarks/run.sh`; edit nothing here by hand. -->",
        "",
        f"Written by `bash benchmarks/run.sh` on {when}; what each row measures is in",
        "[performance.md](performance.md). The machine:",
        "",
        *(f"- {line}" for line in machine()),
        f"- Compiler of the module: {compiler}",
        "",
        INSTRUCTIONS_HEADING,
        "",
        instructions.strip(),
        "",
        f"Tolerance of the check: {TOLERANCE * 100:g}% of each count. The `instructions` job of",
        "`bash scripts/test.sh --all` (`bash benchmarks/run.sh --check`) counts these rows again,",
        "with the same seeds, and fails when a median of either module lies further than that",
        "from the one above: after a change of the module or of the interpreter, run",
        "`bash benchmarks/run.sh` and commit this page.",
        "",
    ]
    page.write_text("\n".join(lines))


def counts(text: str) -> dict[str, tuple[int, int]]:
    """The instruction rows of a page, or of instructions.py's output:
    label -> (kavri's median, the plain module's)."""
    if INSTRUCTIONS_HEADING in text:
        text = text[text.index(INSTRUCTIONS_HEADING):]
    return {m["label"]: (int(m["kavri"]), int(m["plain"])) for m in ROW.finditer(text)}


def stated_tolerance(text: str) -> float | None:
    match = TOLERANCE_LINE.search(text)
    return float(match["percent"]) / 100 if match else None


def drift(page: dict[str, tuple[int, int]], now: dict[str, tuple[int, int]],
          tolerance: float) -> list[str]:
    """What lies past the tolerance, or is missing on one side."""
    found = [f"{label}: on the page, not counted now" for label in page if label not in now]
    found += [f"{label}: counted now, not on the page" for label in now if label not in page]
    for label in (label for label in page if label in now):
        for module, was, count in zip(("kavri", "plain Python"), page[label], now[label]):
            if abs(count - was) > tolerance * was:
                found.append(f"{label}, {module}: {count} instructions, the page has {was} "
                             f"({(count - was) / was:+.1%}, past ±{tolerance * 100:g}%)")
    return found


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("machine")
    writing = commands.add_parser("write")
    writing.add_argument("page", type=Path)
    writing.add_argument("--instructions", type=Path, required=True)
    writing.add_argument("--compiler", required=True)
    args = parser.parse_args()
    if args.command == "machine":
        print("\n".join(machine()))
        return 0
    instructions = args.instructions.read_text()
    if not counts(instructions):
        print(f"error: {args.instructions} holds no instruction rows", file=sys.stderr)
        return 1
    write(args.page, instructions, args.compiler)
    print(f"wrote {args.page}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
