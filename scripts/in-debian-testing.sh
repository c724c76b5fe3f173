#!/usr/bin/env bash
# Runs inside the Debian testing root (scripts/test-debian-testing.sh enters
# it), one part for the interpreters in KAVRI_DEBIAN_PYTHONS:
#   root        the tools' environment and the stand-ins, for the other parts
#   suite       the wheel KAVRI_WHEEL in a fresh virtual environment of each
#               and the suite, in parallel (pytest-xdist)
#   sanitizers  the sanitizer run with each, and with the abi3t build on
#               3.15 and later (after the others: a sanitizer job of its own
#               beside the others took more memory than the machine had)
#   valgrind    the valgrind scenario with each
#   compilers   the module built with GCC and with Clang against each
#               interpreter's headers, warnings as errors, and imported; on
#               3.15 and later the abi3t build too
#   abi3t       on each of 3.15 and later, the abi3t build's wheel, warnings
#               as errors, its contents and its module's names of CPython
#               checked, in a fresh virtual environment, and the suite
#   abi3t-host-package  the example host package with the abi3t build
# pytest's arguments are passed on. Every interpreter's check goes ahead
# after a failure; the first failure's status is the script's.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

: "${KAVRI_DEBIAN_PYTHONS:?}"
read -r -a pythons <<<"$KAVRI_DEBIAN_PYTHONS"
# Those that abi3t serves: CPython 3.15 and later.
abi3t_pythons=()
for python in "${pythons[@]}"; do
    [ "${python#python3.}" -lt 15 ] || abi3t_pythons+=("$python")
done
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

# suite_in PYTHON ENV WHEEL [PYTEST_ARGS...]: the wheel in a fresh virtual
# environment ENV of that interpreter, and the suite against it.
suite_in() {
    local python=$1 env=$2 wheel=$3
    shift 3
    rm -rf "$env"
    "$python" -m venv --without-pip "$env" || return 1
    quietly venv_pip "$env" install "$wheel[test]" || return 1
    check_installed "$env" || return 1
    (cd "$repo" && KAVRI_STANDIN_DIR="$standin_dir" KAVRI_CMAKE="$tools/bin/cmake" \
        "$env/bin/pytest" -p no:cacheprovider "${parallel_pytest[@]}" "$@")
}

# CMake directly: the wheel's build has no other flags, and pip would only
# add its build environment. ABI is abi3 or abi3t.
build_with() {
    local compiler=$1 python=$2 abi=$3 out=$work/build-$1-${2#python}-$3
    rm -rf "$out"
    if ! quietly cmake -S "$repo" -B "$out" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_COMPILER="$compiler" -DKAVRI_WARNINGS_AS_ERRORS=ON \
        -DKAVRI_ABI3T="$([ "$abi" = abi3t ] && echo ON || echo OFF)" \
        -DPython_EXECUTABLE="/usr/bin/$python" ||
        ! quietly cmake --build "$out" --parallel; then
        echo "error: the $abi build with $compiler against $python's headers failed" >&2
        return 1
    fi
    # The module it built loads in that interpreter, under the one name that
    # every CPython from 3.12 on finds, or for abi3t every one from 3.15 on.
    (cd "$out" && PYTHONPATH="$out:$repo/testing/host" "$python" - "$compiler" "kavri.$abi.so" \
        <<'PYTHON'
import os
import platform
import sys

import kavri

name = os.path.basename(kavri.__file__)
if name != sys.argv[2]:
    raise SystemExit(f"error: {sys.argv[1]} built {name}, not {sys.argv[2]}")
print(f"{sys.argv[1]}, CPython {platform.python_version()}: {name} imports")
PYTHON
    )
}

# The abi3t build's wheel in a fresh virtual environment, made with that
# interpreter for it, its contents and its module's names of CPython checked,
# and the suite against it.
run_abi3t_suite() {
    local python=$1 root=$work/abi3t-${1#python} wheel
    shift
    rm -rf "$root/dist"
    venv=$tools wheel_python=/usr/bin/$python wheel_from_checkout "$root/dist" "$root/build" \
        "${abi3t_options[@]}" || return 1
    wheel=$(ls "$root"/dist/*.whl)
    "$python" "$repo/scripts/check_wheel.py" "$wheel" --tag "$abi3t_tag" || return 1
    "$python" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extract("kavri.abi3t.so", sys.argv[2])' \
        "$wheel" "$root" || return 1
    "$python" "$repo/scripts/check_abi3t.py" "$root/kavri.abi3t.so" || return 1
    suite_in "$python" "$root/venv" "$wheel" "$@"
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
            suite_in "$python" "$work/venv-${python#python}" "$KAVRI_WHEEL" "$@" || failed $?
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
        if [ "$part" = sanitizers ]; then
            for python in "${abi3t_pythons[@]}"; do
                echo "=== Debian testing: CPython $(version "$python"), sanitizers, the abi3t build"
                CXX=g++ KAVRI_ABI3T=1 KAVRI_PYTHON="/usr/bin/$python" \
                    bash "$repo/scripts/test-sanitizers.sh" "$@" || failed $?
            done
        fi
        ;;
    compilers)
        for compiler in g++ clang++; do
            echo "=== Debian testing: the module built with $("$compiler" --version | head -1)"
            for python in "${pythons[@]}"; do
                build_with "$compiler" "$python" abi3 || failed 1
            done
            for python in "${abi3t_pythons[@]}"; do
                build_with "$compiler" "$python" abi3t || failed 1
            done
        done
        ;;
    abi3t | abi3t-host-package)
        if [ "${#abi3t_pythons[@]}" -eq 0 ]; then
            echo "error: Debian testing offers no CPython 3.15 or later, which abi3t needs" >&2
            exit 1
        fi
        for python in "${abi3t_pythons[@]}"; do
            echo "=== Debian testing: CPython $(version "$python"), $part"
            if [ "$part" = abi3t ]; then
                run_abi3t_suite "$python" "$@" || failed $?
            else
                KAVRI_ABI3T=1 KAVRI_PYTHON="/usr/bin/$python" \
                    bash "$repo/scripts/test-host-package.sh" || failed $?
            fi
        done
        ;;
    *)
        echo "error: unknown part $part (root, suite, sanitizers, valgrind, compilers," \
            "abi3t, abi3t-host-package)" >&2
        exit 2
        ;;
esac
exit "$status"
