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
With --pyright-venv ENV, for that environment instead, which pyright finds,
not activated, through venvPath and venv in [tool.basedpyright] of a
pyproject.toml beside the client.

CLIENTS may also hold quick_start.py, the README's quick start (which the
README must show verbatim), as docs/integrating.md describes it: mypy
--strict passes it. With PYRIGHT, which must then be basedpyright: its
default settings, with no configuration at all, fail on it (exit 1) with
exactly one reportPrivateUsage on each line that uses a private name; the
one setting the page gives a host (reportPrivateUsage = false) passes it;
and so does pyright's own default rule set (typeCheckingMode = "standard").
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CLIENTS = REPO / "testing" / "stub_clients"
README = REPO / "README.md"
PASSING = "uses_every_name.py"
FAILING = "passes_wrong_types.py"
QUICK_START = "quick_start.py"
# What docs/integrating.md tells a host to add for basedpyright, and what
# pyright does by default.
HOST_SETTING = "[tool.basedpyright]\nreportPrivateUsage = false\n"
PYRIGHT_DEFAULTS = '[tool.basedpyright]\ntypeCheckingMode = "standard"\n'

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


def problems(directory: Path, options: list[str], passing: list[str]) -> list[str]:
    found = []
    for client in passing:
        status, output = run_mypy(directory, client, options)
        if status != 0 or errors(output, client) != set():
            found.append(f"{client}: mypy --strict should pass it (exit {status}):\n{output}")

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


def pyright_problems(directory: Path, pyright: str, venv: Path | None = None) -> list[str]:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    if venv is None:
        where = ["--pythonpath", sys.executable]
    else:
        # What a host's pyproject.toml sets for its .venv: the directory that
        # holds it, relative to the file, and its name.
        (directory / "pyrightconfig.json").unlink()
        (directory / "pyproject.toml").write_text(
            f"[tool.basedpyright]\nvenvPath = {json.dumps(os.path.relpath(venv.parent, directory))}\n"
            f"venv = {json.dumps(venv.name)}\n")
        where = []
    proc = subprocess.run(
        [pyright, *where, "--level", "error", PASSING],
        cwd=directory, env=env, capture_output=True, text=True,
    )
    if proc.returncode != 0:
        return [f"{PASSING}: pyright should pass it (exit {proc.returncode}):\n{proc.stdout}{proc.stderr}"]
    return []


def run_pyright(directory: Path, pyright: str, client: str) -> tuple[int, set[tuple[int, str]], str]:
    """Its exit status, the (line, rule) of every diagnostic at any level, and
    its report."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    proc = subprocess.run([pyright, "--outputjson", "--pythonpath", sys.executable, client],
                          cwd=directory, env=env, capture_output=True, text=True)
    try:
        report = json.loads(proc.stdout)
        found = {(d["range"]["start"]["line"] + 1, d.get("rule", d["message"]))
                 for d in report["generalDiagnostics"]}
    except (ValueError, KeyError) as error:
        raise SystemExit(f"error: {pyright} --outputjson gave no report ({error!r}):\n"
                         f"{proc.stdout}{proc.stderr}")
    return proc.returncode, found, proc.stdout + proc.stderr


def quick_start_code(client: Path) -> str:
    """The client less its leading comment: the code the README shows."""
    lines = client.read_text().splitlines(keepends=True)
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    return "".join(lines)


def quick_start_problems(directory: Path, pyright: str) -> list[str]:
    """directory holds the quick start alone, without any configuration."""
    found = []
    client = directory / QUICK_START
    private = {(number, "reportPrivateUsage")
               for number, line in enumerate(client.read_text().splitlines(), start=1)
               if "kavri._" in line}
    status, got, output = run_pyright(directory, pyright, QUICK_START)
    if status != 1 or got != private:
        found.append(f"{QUICK_START}: basedpyright's defaults should report exactly {sorted(private)} "
                     f"(exit 1), reported {sorted(got)} (exit {status}):\n{output}")
    for setting, what in ((HOST_SETTING, "the host's one setting"),
                          (PYRIGHT_DEFAULTS, "pyright's default rule set")):
        (directory / "pyproject.toml").write_text(setting)
        status, got, output = run_pyright(directory, pyright, QUICK_START)
        if status != 0 or got:
            found.append(f"{QUICK_START}: basedpyright with {what} ({setting!r}) should pass it "
                         f"(exit {status}):\n{output}")
    (directory / "pyproject.toml").unlink()
    return found


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("clients", nargs="?", type=Path, default=CLIENTS)
    parser.add_argument("--python-executable")
    parser.add_argument("--pyright", type=lambda path: str(Path(path).absolute()))
    parser.add_argument("--pyright-venv", type=lambda path: Path(path).absolute())
    args = parser.parse_args()
    options = ["--python-executable", args.python_executable] if args.python_executable else []
    quick_start = (args.clients / QUICK_START).exists()
    found = []
    if quick_start and f"```python\n{quick_start_code(args.clients / QUICK_START)}```" not in README.read_text():
        found.append(f"{README.name} does not show {args.clients.name}/{QUICK_START}'s code "
                     "verbatim as its quick start")
    if args.pyright is not None and not quick_start and args.clients.resolve() == CLIENTS:
        found.append(f"{args.clients}: no {QUICK_START} for basedpyright's defaults")
    with tempfile.TemporaryDirectory() as scratch:
        directory = Path(scratch) / "configured"
        directory.mkdir()
        passing = [PASSING] + ([QUICK_START] if quick_start else [])
        for client in (*passing, FAILING):
            shutil.copyfile(args.clients / client, directory / client)
        # Configurations of their own keep mypy and pyright from reading the
        # user's ones (~/.config/mypy/config) or one in a parent directory.
        (directory / "mypy.ini").write_text("[mypy]\n")
        (directory / "pyrightconfig.json").write_text("{}\n")
        found += problems(directory, options, passing)
        if args.pyright is not None:
            found += pyright_problems(directory, args.pyright, args.pyright_venv)
            if quick_start:
                bare = Path(scratch) / "unconfigured"
                bare.mkdir()
                shutil.copyfile(args.clients / QUICK_START, bare / QUICK_START)
                found += quick_start_problems(bare, args.pyright)
    for problem in found:
        print(f"error: {problem}", file=sys.stderr)
    if not found:
        print(f"mypy --strict, {args.clients.name}: {', '.join(passing)} pass{'es' if len(passing) == 1 else ''},"
              f" {FAILING} has exactly its marked errors")
        if args.pyright is not None:
            print(f"pyright, {args.clients.name}: {PASSING} passes"
                  + (f" for {args.pyright_venv.name}, named by venvPath and venv"
                     if args.pyright_venv else "")
                  + (f"; basedpyright's defaults refuse {QUICK_START}'s private names,"
                     f" reportPrivateUsage = false and pyright's standard rule set pass it"
                     if quick_start else ""))
    return 1 if found else 0


if __name__ == "__main__":
    raise SystemExit(main())
