"""What docs/integrating.md, the host guide, shows that its sessions (run
by Sybil) do not: the example host package's files, which the guide's
recipe quotes; the message kavri's CMakeLists.txt stops a wheel not tagged
for the stable ABI with; and pip's refusal of a wheel of the other build."""

from __future__ import annotations

import importlib.util
import os
import platform
import re
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

import pytest
from support import REPO

GUIDE = REPO / "docs" / "integrating.md"
EXAMPLE = REPO / "examples" / "host-package"
FENCED = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)


def blocks(kind: str) -> list[str]:
    return [body for language, body in FENCED.findall(GUIDE.read_text()) if language == kind]


def code_lines(text: str, comment: str) -> list[str]:
    return [line.rstrip() for line in text.splitlines()
            if line.strip() and not line.lstrip().startswith(comment)]


def contains_run(lines: list[str], run: list[str]) -> bool:
    return any(lines[i:i + len(run)] == run for i in range(len(lines) - len(run) + 1))


# The recipe is the tested example's: each CMake and TOML block of the guide
# stands, line for line, in the example's CMakeLists.txt or pyproject.toml
# (comments aside), but for the host's basedpyright settings, which the
# host-package job writes into the checked client's configuration.
@pytest.mark.parametrize("kind, example, comment", [
    ("cmake", EXAMPLE / "CMakeLists.txt", "#"),
    ("toml", EXAMPLE / "pyproject.toml", "#"),
])
def test_the_recipe_is_the_example_packages(kind, example, comment):
    lines = code_lines(example.read_text(), comment)
    shown = [block for block in blocks(kind) if "[tool.basedpyright]" not in block]
    assert shown, f"{GUIDE.name} shows no {kind} block"
    for block in shown:
        assert contains_run(lines, code_lines(block, comment)), (
            f"{GUIDE.name} shows this {kind}, which {example.relative_to(REPO)} does not hold:\n{block}")


def cmake_message(abi: str, py_api: str) -> str:
    """The FATAL_ERROR that CMakeLists.txt gives a wheel not tagged for the
    stable ABI, as CMake prints it (before it wraps the line)."""
    text = (REPO / "CMakeLists.txt").read_text()
    call = re.search(r'message\(FATAL_ERROR\s*("kavri is built for the stable ABI.*?)\)\n', text, re.S)
    assert call is not None, "CMakeLists.txt no longer stops a wheel not tagged for the stable ABI"
    message = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', call.group(1))).replace('\\"', '"')
    return message.replace("${kavri_abi}", abi).replace("${kavri_py_api}", py_api)


def test_the_guide_quotes_the_cmake_message():
    message = cmake_message("abi3", "cp312")
    assert "${" not in message, message
    assert message in [body.strip() for body in blocks("")], (
        f"{GUIDE.name} does not show, in a block of its own: {message}")


def pip_command() -> list[str] | None:
    """pip, from this environment or from a wheel of it the interpreter
    brings (the suite's environments are made without pip)."""
    if importlib.util.find_spec("pip") is not None:
        return [sys.executable, "-m", "pip"]
    places = [Path("/usr/share/python-wheels")]
    ensurepip = importlib.util.find_spec("ensurepip")
    if ensurepip is not None and ensurepip.origin is not None:
        places.insert(0, Path(ensurepip.origin).parent / "_bundled")
    for place in places:  # the interpreter's own first
        wheels = sorted(place.glob("pip-*.whl"))
        if wheels:
            return [sys.executable, f"{wheels[-1]}/pip"]
    return None


def pip_install(pip: list[str], wheel: Path) -> str:
    # pip is not under test: no sanitizer runtime for it, and neither the
    # machine's configuration nor an index.
    env = {name: value for name, value in os.environ.items()
           if name != "LD_PRELOAD" and not name.endswith("SAN_OPTIONS")}
    proc = subprocess.run([*pip, "install", "--isolated", "--no-index", "--no-deps",
                           "--disable-pip-version-check", "--dry-run", wheel.name],
                          cwd=wheel.parent, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode != 0, proc
    return proc.stderr


# pip refuses the wheel of the other build, in the words the guide shows,
# and takes this build's wheel as supported (the empty file then fails).
def test_pip_refuses_the_other_builds_wheel_in_the_guides_words(tmp_path):
    pip = pip_command()
    if pip is None:
        pytest.skip("no pip here, nor a wheel of it")
    version = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    other, own = ("cp312-abi3", "cp315-abi3t") if free_threaded else ("cp315-abi3t", "cp312-abi3")
    refused = tmp_path / f"kavri-{version}-{other}-manylinux_2_34_x86_64.whl"
    refused.touch()
    line = next((line for line in pip_install(pip, refused).splitlines()
                 if line.startswith("ERROR:")), None)
    shown = [shown for shown in GUIDE.read_text().splitlines() if f"-{other}-" in shown
             and shown.startswith("ERROR:")]
    assert len(shown) == 1, f"{GUIDE.name} shows {len(shown)} lines of pip's refusal of {other}"
    pattern = ".+?".join(map(re.escape, shown[0].split("...")))
    assert line is not None and re.fullmatch(pattern, line), (line, shown[0])
    if sys.platform.startswith("linux") and (own == "cp312-abi3" or sys.version_info >= (3, 15)):
        taken = tmp_path / f"kavri-{version}-{own}-linux_{platform.machine()}.whl"
        taken.touch()
        assert "is not a supported wheel" not in pip_install(pip, taken)
