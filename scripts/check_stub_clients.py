"""Runs plain `mypy --strict` on two clients of an installed wheel, as its
user would: no MYPYPATH, no configuration, so the types must come from what
the wheel installed in site-packages. Run it with the interpreter of the
environment that holds mypy, and the wheel unless --python-executable names
another environment's interpreter (mypy then reads that one's site-packages).

    python check_stub_clients.py [CLIENTS] [--python-executable PYTHON] [--pyright PYRIGHT]

CLIENTS (testing/stub_clients, kavri's own wheel, unless given) holds
uses_every_name.py, which must pass, and passes_wrong_types.py, which must
fail with exactly the errors its `# expect: CODE` markers name, line by line:
the same errors could not arise from a missing stub, which mypy reports as
import-not-found or attr-defined.

With PYRIGHT (a pyright or basedpyright executable), pyright must pass
uses_every_name.py too, for this interpreter's environment: its assert_type
calls fail on an unresolved import, whose names pyright types as Unknown.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

CLIENTS = Path(__file__).resolve().parent.parent / "testing" / "stub_clients"
PASSING = "uses_every_name.py"
FAILING = "passes_wrong_types.py"

ERROR = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: .*  \[(?P<code>[a-z-]+)\]$")
MARKER = re.compile(r"#\s*expect:\s*(?P<code>[a-z-]+)\s*$")


def run_mypy(directory: Path, client: str, options: list[str]) -> tuple[int, str]:
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", *options, client],
        cwd=directory, env=env, capture_output=True, text=True,
    )
    return proc.returncode, proc.stdout + proc.stderr


def errors(output: str, client: str) -> set[tuple[int, str]] | None:
    """(line, code) of every error in the client, or None if an error line is
    not understood or is about another file (the stub, say)."""
    found = set()
    for line in output.splitlines():
        if ": error:" not in line:
            continue
        match = ERROR.match(line)
        if match is None or match["file"] != client:
            return None
        found.add((int(match["line"]), match["code"]))
    return found


def expected_errors(client: Path) -> set[tuple[int, str]]:
    found = set()
    for number, line in enumerate(client.read_text().splitlines(), start=1):
        match = MARKER.search(line)
        if match:
            found.add((number, match["code"]))
    return found


def problems(directory: Path, options: list[str]) -> list[str]:
    found = []
    status, output = run_mypy(directory, PASSING, options)
    if status != 0 or errors(output, PASSING) != set():
        found.append(f"{PASSING}: mypy --strict should pass it (exit {status}):\n{output}")

    expected = expected_errors(directory / FAILING)
    status, output = run_mypy(directory, FAILING, options)
    got = errors(output, FAILING)
    if status != 1 or got != expected:
        found.append(
            f"{FAILING}: mypy --strict should report exactly {sorted(expected)} "
            f"(exit 1), reported {sorted(got) if got is not None else 'errors it cannot match'} "
            f"(exit {status}):\n{output}"
        )
    return found


def pyright_problems(directory: Path, pyright: str) -> list[str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    proc = subprocess.run(
        [pyright, "--pythonpath", sys.executable, "--level", "error", PASSING],
        cwd=directory, env=env, capture_output=True, text=True,
    )
    if proc.returncode != 0:
        return [f"{PASSING}: pyright should pass it (exit {proc.returncode}):\n{proc.stdout}{proc.stderr}"]
    return []


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("clients", nargs="?", type=Path, default=CLIENTS)
    parser.add_argument("--python-executable")
    parser.add_argument("--pyright", type=lambda path: str(Path(path).absolute()))
    args = parser.parse_args()
    options = ["--python-executable", args.python_executable] if args.python_executable else []
    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch)
        for client in (PASSING, FAILING):
            shutil.copyfile(args.clients / client, directory / client)
        # Configurations of their own keep mypy and pyright from reading the
        # user's ones (~/.config/mypy/config) or one in a parent directory.
        (directory / "mypy.ini").write_text("[mypy]\n")
        (directory / "pyrightconfig.json").write_text("{}\n")
        found = problems(directory, options)
        if args.pyright is not None:
            found += pyright_problems(directory, args.pyright)
    for problem in found:
        print(f"error: {problem}", file=sys.stderr)
    if not found:
        print(f"mypy --strict, {args.clients.name}: {PASSING} passes,"
              f" {FAILING} has exactly its marked errors")
        if args.pyright is not None:
            print(f"pyright, {args.clients.name}: {PASSING} passes")
    return 1 if found else 0


if __name__ == "__main__":
    raise SystemExit(main())
