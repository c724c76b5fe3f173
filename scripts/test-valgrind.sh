#!/usr/bin/env bash
# Runs scripts/valgrind_scenario.py, one pass over every path of the module,
# under valgrind memcheck with find_python's interpreter (KAVRI_PYTHON).
# Fails on any memory error (suppressions in scripts/valgrind-python.supp keep
# the interpreter's own out) and on any definite leak allocated through the
# module or the stand-in library.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "$(uname -s)" != Linux ]; then
    echo "test-valgrind.sh: skipped, the valgrind run needs Linux"
    exit 0
fi

ensure_valgrind

python=$(find_python)
minor=$(python_minor "$python")
valgrind_root=$build_root/valgrind
env=$valgrind_root/venv-$minor
valgrind_standins=$valgrind_root/standins
# Unstripped and with line tables, so that every report names its frames.
# Built once for every interpreter's run (the module is for the stable ABI);
# runs side by side take turns here, and a later one finds both built.
install_tools
mkdir -p "$valgrind_root"
(
    flock 9
    venv=$tools
    rm -rf "$valgrind_root/dist"
    wheel_from_checkout "$valgrind_root/dist" "$valgrind_root/{wheel_tag}" \
        -Ccmake.build-type=RelWithDebInfo -Cinstall.strip=false
    cmake -S "$repo/testing" -B "$valgrind_standins" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    quietly cmake --build "$valgrind_standins" --parallel
    rm -rf "$env"
    "$python" -m venv --without-pip "$env"
    quietly venv_pip "$env" install "$(ls "$valgrind_root"/dist/*.whl)"
) 9>"$valgrind_root/build.lock"

xml=$valgrind_root/memcheck-$minor.xml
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
    "$env/bin/python" "$repo/scripts/valgrind_scenario.py" || status=$?
if [ -s "$xml" ]; then
    "$env/bin/python" "$repo/scripts/valgrind_report.py" "$xml" || status=1
else
    status=1
fi
if [ "$status" -ne 0 ]; then
    echo "error: valgrind found errors (full report: $xml)" >&2
fi
exit "$status"
