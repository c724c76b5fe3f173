#!/usr/bin/env bash
# Runs inside the Debian testing root (scripts/test-debian-testing.sh enters
# it), one part for the interpreters in KAVRI_DEBIAN_PYTHONS:
#   root        the tools' environment and the stand-ins, for the other parts
#   suite       the wheel KAVRI_WHEEL in a fresh virtual environment of each
#               and the suite, in parallel (pytest-xdist)
#   sanitizers  the sanitizer run with each
#   valgrind    the valgrind scenario with each
#   compilers   the module built with GCC and with Clang against each
#               interpreter's headers, warnings as errors, and imported
# pytest's arguments are passed on. Every interpreter's check goes ahead
# after a failure; the first failure's status is the script's.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

: "${KAVRI_DEBIAN_PYTHONS:?}"
read -r -a pythons <<<"$KAVRI_DEBIAN_PYTHONS"
work=$build_root
# The root's tools' environment gives CMake, not a checkout's .venv, whose
# interpreter is this machine's.
venv=$tools
# pytest ends with a status of its own on Ctrl-C, so bash would go on to
# the next check: an interrupt ends them all.
trap 'exit 130' INT
status=0
failed() {
    [ "$status" -ne 0 ] || status=$1
}
part=$1
shift

# The wheel in a fresh virtual environment and the suite against it.
run_suite() {
    local python=$1 env=$work/venv-${1#python}
    shift
    rm -rf "$env"
    "$python" -m venv --without-pip "$env" || return 1
    quietly venv_pip "$env" install "$KAVRI_WHEEL[test]" || return 1
    check_installed "$env" || return 1
    (cd "$repo" && KAVRI_STANDIN_DIR="$standin_dir" KAVRI_CMAKE="$tools/bin/cmake" \
        "$env/bin/pytest" -p no:cacheprovider "${parallel_pytest[@]}" "$@")
}

# CMake directly: the wheel's build has no other flags, and pip would only
# add its build environment.
build_with() {
    local compiler=$1 python=$2 out=$work/build-$1-${2#python}
    rm -rf "$out"
    if ! quietly cmake -S "$repo" -B "$out" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER="$compiler" -DKAVRI_WARNINGS_AS_ERRORS=ON \
        -DPython_EXECUTABLE="/usr/bin/$python" ||
        ! quietly cmake --build "$out" --parallel; then
        echo "error: the build with $compiler against $python's headers failed" >&2
        return 1
    fi
    # The module it built loads in that interpreter, under the one name
    # that every CPython from 3.12 on finds.
    (cd "$out" && PYTHONPATH="$out:$repo/testing/host" "$python" - "$compiler" <<'PYTHON'
import os
import platform
import sys

import kavri

name = os.path.basename(kavri.__file__)
if name != "kavri.abi3.so":
    raise SystemExit(f"error: {sys.argv[1]} built {name}, not kavri.abi3.so")
print(f"{sys.argv[1]}, CPython {platform.python_version()}: {name} imports")
PYTHON
    )
}

version() { "$1" -c 'import platform; print(platform.python_version())'; }

case $part in
    root)
        # The CMake the stand-ins and the compiler builds use, and the tests' own.
        KAVRI_PYTHON=${pythons[-1]} install_tools
        build_standins
        ;;
    suite)
        : "${KAVRI_WHEEL:?}"
        for python in "${pythons[@]}"; do
            echo "=== Debian testing: CPython $(version "$python"), the wheel's suite"
            run_suite "$python" "$@" || failed $?
        done
        ;;
    sanitizers | valgrind)
        # The host's stages themselves, with each interpreter.
        for python in "${pythons[@]}"; do
            echo "=== Debian testing: CPython $(version "$python"), $part"
            if [ "$part" = sanitizers ]; then
                CXX=g++ KAVRI_PYTHON="/usr/bin/$python" bash "$repo/scripts/test-sanitizers.sh" "$@" ||
                    failed $?
            else
                CXX=g++ KAVRI_PYTHON="/usr/bin/$python" bash "$repo/scripts/test-valgrind.sh" ||
                    failed $?
            fi
        done
        ;;
    compilers)
        for compiler in g++ clang++; do
            echo "=== Debian testing: the module built with $("$compiler" --version | head -1)"
            for python in "${pythons[@]}"; do
                build_with "$compiler" "$python" || failed 1
            done
        done
        ;;
    *)
        echo "error: unknown part $part (root, suite, sanitizers, valgrind, compilers)" >&2
        exit 2
        ;;
esac
exit "$status"
