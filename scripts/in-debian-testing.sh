#!/usr/bin/env bash
# Runs inside the Debian testing root (scripts/test-debian-testing.sh enters
# it): for each interpreter in KAVRI_DEBIAN_PYTHONS, the wheel KAVRI_WHEEL in
# a fresh virtual environment with the suite, then the sanitizer run and the
# valgrind scenario; then the module built with GCC and with Clang against
# each interpreter's headers, warnings as errors. pytest's arguments are
# passed on. Every check goes ahead after a failure; the first failure's
# status is the script's.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

: "${KAVRI_WHEEL:?}" "${KAVRI_DEBIAN_PYTHONS:?}"
read -r -a pythons <<<"$KAVRI_DEBIAN_PYTHONS"
work=$build_root
# pytest ends with a status of its own on Ctrl-C, so bash would go on to
# the next check: an interrupt ends them all.
trap 'exit 130' INT
status=0
failed() {
    [ "$status" -ne 0 ] || status=$1
}

# The CMake the stand-ins and the compiler builds use, and the tests' own.
venv=$work/tools
KAVRI_PYTHON=${pythons[-1]} quietly make_venv
build_standins

# The wheel in a fresh virtual environment and the suite against it.
run_suite() {
    local python=$1 env=$work/venv-${1#python}
    shift
    rm -rf "$env"
    "$python" -m venv "$env" || return 1
    quietly "$env/bin/python" -m pip install "$KAVRI_WHEEL[test]" || return 1
    check_installed "$env" || return 1
    (cd "$repo" && KAVRI_STANDIN_DIR="$standin_dir" KAVRI_CMAKE="$venv/bin/cmake" \
        "$env/bin/pytest" -p no:cacheprovider "$@")
}

for python in "${pythons[@]}"; do
    version=$("$python" -c 'import platform; print(platform.python_version())')
    echo "=== Debian testing: CPython $version, the wheel's suite"
    run_suite "$python" "$@" || failed $?
    # The host's stages themselves, each with this interpreter and a build
    # directory of its own.
    echo "=== Debian testing: CPython $version, sanitizers"
    CXX=g++ KAVRI_PYTHON="/usr/bin/$python" KAVRI_BUILD_ROOT="$work/${python#python}" \
        bash "$repo/scripts/test-sanitizers.sh" "$@" || failed $?
    echo "=== Debian testing: CPython $version, valgrind"
    CXX=g++ KAVRI_PYTHON="/usr/bin/$python" KAVRI_BUILD_ROOT="$work/${python#python}" \
        bash "$repo/scripts/test-valgrind.sh" || failed $?
done

# CMake directly: the wheel's build has no other flags, and pip would only
# add its build environment.
for compiler in g++ clang++; do
    echo "=== Debian testing: the module built with $("$compiler" --version | head -1)"
    for python in "${pythons[@]}"; do
        out=$work/build-$compiler-${python#python}
        rm -rf "$out"
        if ! quietly cmake -S "$repo" -B "$out" -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_COMPILER="$compiler" -DKAVRI_WARNINGS_AS_ERRORS=ON \
            -DPython_EXECUTABLE="/usr/bin/$python" ||
            ! quietly cmake --build "$out" --parallel; then
            echo "error: the build with $compiler against $python's headers failed" >&2
            failed 1
            continue
        fi
        # The module it built loads in that interpreter, under the one name
        # that every CPython from 3.12 on finds.
        (cd "$out" && PYTHONPATH="$out:$repo/testing/host" "$python" - "$compiler" <<'EOF'
import os
import platform
import sys

import kavri

name = os.path.basename(kavri.__file__)
if name != "kavri.abi3.so":
    raise SystemExit(f"error: {sys.argv[1]} built {name}, not kavri.abi3.so")
print(f"{sys.argv[1]}, CPython {platform.python_version()}: {name} imports")
EOF
        ) || failed 1
    done
done
exit "$status"
