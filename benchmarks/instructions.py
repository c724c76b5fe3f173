"""Instructions per call of each call row of bench.py, kavri against the
plain-Python module, counted by callgrind.

Unlike times, instruction counts do not depend on what else the machine is
doing, but they move with the string hashes, and so with PYTHONHASHSEED
(the probes of dictionary lookups): each module runs under callgrind once
for every seed of --seeds, and a row shows the median. Each run runs the
row's loop n and 2n times, dumping the counts after each
(callgrind_marks.c), and a call costs the difference over n calls.
`bash benchmarks/run.sh` builds what this needs and runs it.

Exits with 1 when kavri needs more instructions than the plain module on a
row. With --check PAGE it counts with the seeds the page names and exits
with 1 when a median lies past figures.TOLERANCE from the page's instead.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import ctypes
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import bench
import figures

CALL_TARGET = 1.0
SEEDS = re.compile(r"the median over PYTHONHASHSEED=(?P<seeds>[0-9,]+),")


def selected_rows(pattern: str) -> list[bench.Row]:
    return [row for row in bench.call_rows() if re.search(pattern, row.label)]


def run_rows(key: str, marks: Path, loops: int, pattern: str) -> None:
    """In the process under callgrind: the rows' loops of one module."""
    native, plain = Path.cwd() / "native", Path.cwd() / "plain"
    modules, libraries = bench.load_modules(native, plain)
    marker = ctypes.CDLL(str(marks))
    marker.marks_dump.argtypes = [ctypes.c_char_p]
    for row in selected_rows(pattern):
        names = bench.prepare(row, modules, libraries)
        timer = bench.make_timer(bench.statement(row), names[key])
        timer.timeit(100)  # the interpreter specialises the loop first
        for count in (loops, 2 * loops):
            marker.marks_zero()
            timer.timeit(count)
            marker.marks_dump(f"{row.label}|{count}".encode())


def count(key: str, work: Path, marks: Path, loops: int, pattern: str,
          seed: str) -> dict[str, float]:
    out = work / f"callgrind.{key}.{seed}"
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
         sys.executable, __file__, "--child", key, "--marks", str(marks), "--loops", str(loops),
         "--rows", pattern],
        cwd=work, check=True, capture_output=True, env={**os.environ, "PYTHONHASHSEED": seed})
    totals: dict[tuple[str, int], int] = {}
    for dump in work.glob(f"callgrind.{key}.{seed}.*"):
        text = dump.read_text()
        label = re.search(r"^desc: Trigger: Client Request: (.*)\|(\d+)$", text, re.M)
        summary = re.search(r"^summary: (\d+)$", text, re.M)
        if label and summary:
            totals[(label.group(1), int(label.group(2)))] = int(summary.group(1))
    calls = loops * bench.UNROLL
    return {row.label: (totals[(row.label, 2 * loops)] - totals[(row.label, loops)]) / calls
            for row in selected_rows(pattern)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=Path, help="the built kavri module file")
    parser.add_argument("--standin", type=Path, help="the handler library stand-in, built "
                        "without recording")
    parser.add_argument("--marks", type=Path, required=True, help="callgrind_marks.so")
    parser.add_argument("--loops", type=int, default=200,
                        help=f"loop passes of {bench.UNROLL} calls each (and twice as many)")
    parser.add_argument("--rows", default="", help="only the rows whose label matches this "
                        "regular expression")
    parser.add_argument("--seeds", default="1,2,3,4,5",
                        help="the PYTHONHASHSEED values to count with, comma-separated")
    parser.add_argument("--check", type=Path, metavar="PAGE",
                        help="compare with the figures of this page (docs/performance-figures.md)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_rows(args.child, args.marks.resolve(), args.loops, args.rows)
        return 0

    sys.path.insert(0, str(bench.TESTING))  # the stand-in's control, for the row list
    if args.check:
        page = args.check.read_text()
        seeds = SEEDS.search(page)
        if seeds is None or figures.stated_tolerance(page) != figures.TOLERANCE:
            print(f"error: {args.check} names no seeds, or another tolerance than "
                  f"{figures.TOLERANCE * 100:g}%: run bash benchmarks/run.sh", file=sys.stderr)
            return 1
        args.seeds = seeds["seeds"]
    with tempfile.TemporaryDirectory(prefix="kavri-instructions-") as temporary:
        work = Path(temporary)
        bench.lay_out(work, args.module.resolve(), args.standin.resolve())
        seeds = args.seeds.split(",")
        # Each count is a process of its own, and a count does not depend on
        # the machine's load: all of them side by side.
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            futures = {key: [pool.submit(count, key, work, args.marks.resolve(), args.loops,
                                         args.rows, seed) for seed in seeds]
                       for key in ("kavri", "plain")}
            runs = {key: [future.result() for future in counts] for key, counts in futures.items()}

    lines = [f"Instructions per call (callgrind), Python {sys.version.split()[0]}, the median "
             f"over PYTHONHASHSEED={args.seeds}, and kavri's spread over them:",
             "",
             "| Row | kavri | spread | plain Python | kavri / plain | met |",
             "|---|---:|---:|---:|---:|:---:|"]
    met = True
    for row in selected_rows(args.rows):
        natives = [run[row.label] for run in runs["kavri"]]
        native = statistics.median(natives)
        plain = statistics.median(run[row.label] for run in runs["plain"])
        ratio = native / plain
        met &= ratio <= CALL_TARGET
        lines.append(f"| {row.label} | {native:.0f} | {max(natives) - min(natives):.0f} "
                     f"| {plain:.0f} | {ratio:.2f}× | {bench.verdict(ratio, CALL_TARGET)} |")
    lines += ["", "Every row met." if met else "A row was missed."]
    print("\n".join(lines))
    if not args.check:
        return 0 if met else 1
    expected = figures.counts(page)
    if args.rows:
        expected = {label: count for label, count in expected.items()
                    if re.search(args.rows, label)}
    found = figures.drift(expected, figures.counts("\n".join(lines)), figures.TOLERANCE)
    for problem in found:
        print(f"error: {problem}", file=sys.stderr)
    if found:
        print(f"error: the counts drifted from {args.check}: if the module or the interpreter "
              f"changed, run bash benchmarks/run.sh and commit the page", file=sys.stderr)
        return 1
    print(f"instructions: every row within {figures.TOLERANCE * 100:g}% of {args.check.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
