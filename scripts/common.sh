# Shared by the set-up scripts: find CPython 3.12 or later, make the project's
# virtual environment, build and install the module into it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv=${KAVRI_VENV:-$repo/.venv}
# Where builds go; several checkouts or sessions may each point it elsewhere.
build_root=${KAVRI_BUILD_ROOT:-$repo/build}

# The mypy and pyright whose behaviour the stub checks (of kavri's wheel
# and of the example host's) have been verified with. basedpyright is
# pyright with a Node.js from PyPI (the pyright package downloads its own
# at run time).
mypy_requirement="mypy==2.5.0"
pyright_requirement="basedpyright==1.40.2"
# Every run of the suite here is in parallel: pytest-xdist's workers, each
# docs page's examples on one of them (conftest.py groups them). Plain
# `pytest` needs neither, so they are not in pyproject.toml's addopts.
parallel_pytest=(-n auto --dist=loadgroup)
# The archives' times are the last commit's, as in the wheel workflow, so a
# commit builds to the same wheel and sdist wherever it is built. A caller's
# own value wins; outside a git checkout (an unpacked sdist) the build
# backend's fixed date stands in (pyproject.toml: wheel.reproducible).
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && [ -e "$repo/.git" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct) && [ -n "$SOURCE_DATE_EPOCH" ] || {
        echo "error: cannot read the last commit's time in $repo (git log); set SOURCE_DATE_EPOCH" >&2
        exit 1
    }
    export SOURCE_DATE_EPOCH
fi

# One environment holds the tools the checks use (CMake, the wheel's repair
# and audit tools, the type checkers, the release tools): the jobs of a test
# run share it and install into it one at a time.
tools=$build_root/tools

# The CMake that make_venv installs wins over whatever PATH offers.
cmake() {
    if [ -x "$venv/bin/cmake" ]; then
        "$venv/bin/cmake" "$@"
    elif [ -x "$tools/bin/cmake" ]; then
        "$tools/bin/cmake" "$@"
    else
        command cmake "$@"
    fi
}

# Quiet while it works; its output is shown if it fails.
quietly() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
}

is_python_312_or_later() {
    "$1" -c 'import sys; raise SystemExit(sys.version_info < (3, 12) or sys.implementation.name != "cpython")' \
        >/dev/null 2>&1
}

# $KAVRI_PYTHON, then python3.12 / python3 on PATH, then pyenv's newest 3.12.
find_python() {
    local candidate
    for candidate in "${KAVRI_PYTHON:-}" python3.12 python3; do
        if [ -n "$candidate" ] && command -v "$candidate" >/dev/null 2>&1 &&
            is_python_312_or_later "$candidate"; then
            command -v "$candidate"
            return
        fi
    done
    local root
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in $(ls -d "$root"/versions/3.12.*/bin/python3.12 2>/dev/null | sort -V -r); do
        if is_python_312_or_later "$candidate"; then
            echo "$candidate"
            return
        fi
    done
    echo "error: CPython 3.12 not found; set KAVRI_PYTHON to its interpreter" >&2
    return 1
}

# "3.12" for a CPython 3.12 or later that can load an abi3 wheel, else
# nothing (a free-threaded build cannot).
python_minor() {
    is_python_312_or_later "$1" &&
        "$1" -c 'import sys, sysconfig
if not sysconfig.get_config_var("Py_GIL_DISABLED"):
    print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

# One interpreter for each minor version: find_python's choice first, then
# pyenv's newest release of every other minor version, then any on PATH.
wheel_pythons() {
    local root candidate minor seen=" "
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    for candidate in "$(find_python)" \
        $(ls -d "$root"/versions/3.*/bin/python3 2>/dev/null | sort -V -r) \
        $(compgen -c python3. | grep -E '^python3\.[0-9]+$' | sort -u -V -r); do
        minor=$(python_minor "$candidate") && [ -n "$minor" ] || continue
        case "$seen" in *" $minor "*) continue ;; esac
        seen="$seen$minor "
        command -v "$candidate"
    done
}

# The interpreter behind a python or a virtual environment's python.
base_interpreter() {
    "$1" -c 'import sys; print(sys.base_prefix, sys.version)' 2>/dev/null
}

make_venv() {
    local python
    python=$(find_python)
    # A venv left by another interpreter (KAVRI_PYTHON changed) is made
    # again: each run must test the interpreter it names.
    if [ ! -x "$venv/bin/python" ] ||
        [ "$(base_interpreter "$venv/bin/python")" != "$(base_interpreter "$python")" ]; then
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    # CMake for the stand-ins comes from PyPI too: a new machine may have none.
    "$venv/bin/python" -m pip install --quiet --upgrade pip "cmake>=3.26"
}

# install_tools [REQUIREMENT...]: makes the tools' environment if need be
# and installs the requirements into it.
# The environment is made once, with find_python's interpreter, and kept
# whichever interpreter a later job tests: the tools run on any. A job that
# needs it only as it is does not wait while another installs into it.
install_tools() {
    [ "$#" -gt 0 ] || [ ! -e "$tools/made" ] || return 0
    mkdir -p "$build_root"
    (
        flock 9
        if [ ! -e "$tools/made" ]; then
            rm -rf "$tools"
            "$(find_python)" -m venv "$tools"
            quietly "$tools/bin/python" -m pip install --upgrade pip "cmake>=3.26"
            touch "$tools/made"
        fi
        [ "$#" -eq 0 ] || quietly "$tools/bin/python" -m pip install "$@"
    ) 9>"$build_root/tools.lock"
}

# venv_pip ENV ARGS...: the tools' pip working on another environment, which
# then needs no pip of its own (making one takes seconds).
venv_pip() {
    local env=$1
    shift
    "$tools/bin/python" -m pip --python "$env/bin/python" "$@"
}

# Builds the module from source with warnings as errors and installs it,
# with the given extras, into the virtual environment.
install_module() {
    local extras=${1:-}
    "$venv/bin/python" -m pip install --quiet \
        -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON "-Cbuild-dir=$build_root/{wheel_tag}" \
        "$repo${extras:+[$extras]}"
}

# wheel_from_checkout DIR [BUILD_DIR [OPTION...]]: builds the wheel from the
# checkout (`pip wheel .`) into DIR, warnings as errors, with pip's further
# options. The build directory is by default the one install_module uses, so
# either build reuses what the other left. pip builds with wheel_python where
# that is set, for that interpreter, else with the environment's own.
wheel_from_checkout() {
    local out=$1 build_dir="$build_root/{wheel_tag}"
    [ "$#" -lt 2 ] || build_dir=$2
    shift "$(($# < 2 ? $# : 2))"
    quietly "$venv/bin/python" -m pip ${wheel_python:+--python "$wheel_python"} wheel \
        --no-deps --wheel-dir "$out" \
        -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON "-Cbuild-dir=$build_dir" "$@" "$repo"
}

# What builds the abi3t module (CPython 3.15 and later) in place of the abi3
# one. scikit-build-core writes abi3t's tag from a free-threaded CPython
# alone; from a GIL-enabled one the wheel is tagged for that interpreter
# (cp315-cp315), so it is built with the interpreter that installs it
# (wheel_python), and its checks take it for the free-threaded build's tag.
abi3t_options=(-Ccmake.define.KAVRI_ABI3T=ON -Cwheel.py-api=cp315t)
abi3t_tag=cp315-abi3t

# Fails unless `import kavri` finds the installed module, even with the
# source tree and the test directories first on the path.
check_installed() {
    (cd "$repo" && "$1/bin/python" - "$repo" <<'EOF'
import importlib.util
import sys
import sysconfig
from pathlib import Path

repo = sys.argv[1]
sys.path[:0] = [repo, f"{repo}/tests", f"{repo}/testing", f"{repo}/testing/host"]
spec = importlib.util.find_spec("kavri")
origin = Path(spec.origin).resolve() if spec and spec.origin else None
site = Path(sysconfig.get_path("platlib")).resolve()
if origin is None or site not in origin.parents:
    raise SystemExit(f"error: kavri resolves to {origin}, not to the installed wheel in {site}")
print(f"testing {origin}")
EOF
    )
}

# The stand-in handler libraries, into $build_root/standins.
standin_dir=$build_root/standins
build_standins() {
    cmake -S "$repo/testing" -B "$standin_dir" -DCMAKE_BUILD_TYPE=Release \
        -DZEB_STANDIN_RECORDING=ON >/dev/null
    cmake --build "$standin_dir" --parallel >/dev/null
}

# ensure_debian_package COMMAND|/FILE PACKAGE: installs PACKAGE from
# Debian's packages when COMMAND (or the file) is missing (root only). apt's
# notes go to stderr even when all is well, so they are shown only on failure.
# apt does not wait for its lock, and the jobs of one run install side by
# side: they take turns, and one that waited looks again.
ensure_debian_package() {
    debian_package_present "$1" && return 0
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
        mkdir -p "$build_root"
        (
            flock 9
            debian_package_present "$1" && exit 0
            quietly apt-get update -qq &&
                quietly env DEBIAN_FRONTEND=noninteractive \
                    apt-get install -y -qq --no-install-recommends "$2"
        ) 9>"$build_root/apt.lock" || { echo "error: installing $2 failed" >&2; return 1; }
    else
        echo "error: $1 is not installed (apt-get install $2)" >&2
        return 1
    fi
}

debian_package_present() {
    case $1 in
        /*) [ -e "$1" ] ;;
        *) command -v "$1" >/dev/null 2>&1 ;;
    esac
}

# valgrind, also its headers, which benchmarks/callgrind_marks.c includes.
ensure_valgrind() {
    ensure_debian_package valgrind valgrind
}
