#!/usr/bin/env bash
# Runs scripts/valgrind_scenario.py, one pass over every path of the module,
# under valgrind memcheck. Fails on any memory error (suppressions in
# scripts/valgrind-python.supp keep the interpreter's own out) and on any
# definite leak allocated through the module or the stand-in library.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "$(uname -s)" != Linux ]; then
    echo "test-valgrind.sh: skipped, the valgrind run needs Linux"
    exit 0
fi

ensure_valgrind

valgrind_root=$build_root/valgrind
venv=$valgrind_root/venv
make_venv
# Unstripped and with line tables, so that every report names its frames.
"$venv/bin/python" -m pip install --quiet \
    -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON -Ccmake.build-type=RelWithDebInfo \
    -Cinstall.strip=false "-Cbuild-dir=$valgrind_root/{wheel_tag}" "$repo"
valgrind_standins=$valgrind_root/standins
cmake -S "$repo/testing" -B "$valgrind_standins" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Quiet while it works; the compiler's output is shown if it fails.
if ! log=$(cmake --build "$valgrind_standins" --parallel 2>&1); then
    echo "$log" >&2
    exit 1
fi

xml=$valgrind_root/memcheck.xml
rm -f "$xml"
status=0
# The interpreter frees little at exit by design, so a leak counts only when
# the module or the stand-in made the allocation (valgrind_report.py decides);
# every other kind of error counts wherever it happens.
PYTHONMALLOC=malloc KAVRI_STANDIN_DIR="$valgrind_standins" \
    valgrind --tool=memcheck --error-exitcode=99 --num-callers=50 \
    --suppressions="$repo/scripts/valgrind-python.supp" \
    --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=none \
    --xml=yes --xml-file="$xml" \
    "$venv/bin/python" "$repo/scripts/valgrind_scenario.py" || status=$?
if [ -s "$xml" ]; then
    "$venv/bin/python" "$repo/scripts/valgrind_report.py" "$xml" || status=1
else
    status=1
fi
if [ "$status" -ne 0 ]; then
    echo "error: valgrind found errors (full report: $xml)" >&2
fi
exit "$status"
