#!/usr/bin/env bash
# Builds the module and the stand-in handler library with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the test suite under them with
# find_python's interpreter (KAVRI_PYTHON), in parallel (pytest-xdist);
# pytest's arguments are passed on. Any report fails the run, also one from a
# child interpreter that a test starts: every report goes to a file, and the
# run fails if any file appears. With KAVRI_ABI3T=1 the module is the abi3t
# build (CPython 3.15 and later).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "$(uname -s)" != Linux ]; then
    echo "test-sanitizers.sh: skipped, the sanitizer run needs Linux"
    exit 0
fi

python=$(find_python)
minor=$(python_minor "$python")
asan_root=$build_root/asan
build_options=()
if [ "${KAVRI_ABI3T:-}" = 1 ]; then
    asan_root=$build_root/asan-abi3t
    build_options=("${abi3t_options[@]}")
    wheel_python=$python
fi
env=$asan_root/venv-$minor
asan_standins=$asan_root/standins
reports=$asan_root/reports-$minor

# The interpreter is not built with the sanitizers, so their runtime has to be
# loaded first, before the module that needs it.
runtime() {
    local path
    path=$("${CXX:-g++}" -print-file-name="$1")
    if [ ! -f "$path" ]; then
        echo "error: $1 not found; the sanitizer run needs GCC's runtime" >&2
        return 1
    fi
    echo "$path"
}
preload="$(runtime libasan.so):$(runtime libubsan.so)"

# The module (for the stable ABI) and the stand-ins are built once for every
# interpreter's run; runs side by side take turns here, and a later one finds
# both built.
install_tools
mkdir -p "$asan_root"
(
    flock 9
    venv=$tools
    rm -rf "$asan_root/dist"
    wheel_from_checkout "$asan_root/dist" "$asan_root/{wheel_tag}" \
        -Ccmake.define.KAVRI_SANITIZE=ON -Cinstall.strip=false "${build_options[@]}"
    cmake -S "$repo/testing" -B "$asan_standins" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKAVRI_SANITIZE=ON >/dev/null
    quietly cmake --build "$asan_standins" --parallel
    rm -rf "$env"
    "$python" -m venv --without-pip "$env"
    quietly venv_pip "$env" install "$(ls "$asan_root"/dist/*.whl)[test]"
) 9>"$asan_root/build.lock"

rm -rf "$reports"
mkdir -p "$reports"
cd "$repo"
status=0
# PYTHONMALLOC=malloc hands every object to the sanitizer's allocator, so an
# overrun of a Python object is seen too. The interpreter frees little at
# exit by design: leak reports would be its own noise.
#
# Beside AddressSanitizer, GCC's UndefinedBehaviorSanitizer prints its own
# reports to stderr whatever its log_path, where a test that reads a child's
# output could hide them; so it aborts, and AddressSanitizer reports the
# abort (with the stack through the faulting line) to the shared log_path.
asan_options=detect_leaks=0:halt_on_error=1:abort_on_error=1:handle_abort=1
asan_options+=:allocator_may_return_null=1:detect_stack_use_after_return=1
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS="$asan_options:log_path=$reports/report" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1:log_path=$reports/report" \
    KAVRI_STANDIN_DIR="$asan_standins" KAVRI_CMAKE="$tools/bin/cmake" \
    "$env/bin/pytest" -p no:cacheprovider "${parallel_pytest[@]}" "$@" || status=$?

if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "=== $report" >&2
        cat "$report" >&2
    done
    echo "error: the sanitizers reported errors (above)" >&2
    exit 1
fi
exit "$status"
