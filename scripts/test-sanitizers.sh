#!/usr/bin/env bash
# Builds the module and the stand-in handler library with AddressSanitizer and
# UndefinedBehaviorSanitizer, then runs the test suite under them (pytest's
# arguments are passed on). Any report fails the run, also one from a child
# interpreter that a test starts: every report goes to a file, and the run
# fails if any file appears.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "$(uname -s)" != Linux ]; then
    echo "test-sanitizers.sh: skipped, the sanitizer run needs Linux"
    exit 0
fi

asan_root=$build_root/asan
venv=$asan_root/venv
asan_standins=$asan_root/standins
reports=$asan_root/reports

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

make_venv
"$venv/bin/python" -m pip install --quiet \
    -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON -Ccmake.define.KAVRI_SANITIZE=ON \
    -Cinstall.strip=false "-Cbuild-dir=$asan_root/{wheel_tag}" "$repo[test]"
cmake -S "$repo/testing" -B "$asan_standins" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVRI_SANITIZE=ON >/dev/null
# Quiet while it works; the compiler's output is shown if it fails.
if ! log=$(cmake --build "$asan_standins" --parallel 2>&1); then
    echo "$log" >&2
    exit 1
fi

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
    KAVRI_STANDIN_DIR="$asan_standins" \
    "$venv/bin/pytest" -p no:cacheprovider "$@" || status=$?

if [ -n "$(ls -A "$reports")" ]; then
    for report in "$reports"/*; do
        echo "=== $report" >&2
        cat "$report" >&2
    done
    echo "error: the sanitizers reported errors (above)" >&2
    exit 1
fi
exit "$status"
