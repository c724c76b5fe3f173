#!/usr/bin/env bash
# Builds the module and the stand-in handler library without call
# recording, then runs the benchmark (bench.py: times, printed here, as no
# other machine would give them) and counts the instructions of every call
# (instructions.py, under callgrind), which it writes with the machine's
# description to docs/performance-figures.md, the one page that holds the
# figures (figures.py).
#
#   bash benchmarks/run.sh [BENCH_ARGS...]   times printed, the page written anew
#   bash benchmarks/run.sh --check           the instructions counted again and
#                                            compared with the page (the
#                                            test run's `instructions` job)
#
# Arguments go to bench.py (--rounds 11 --import-runs 50 for a quick run);
# KAVRI_BENCH_INSTRUCTIONS=0 skips the count, and so writes no page.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

check=no
if [ "${1:-}" = --check ]; then
    check=yes
    shift
fi
page=$repo/docs/performance-figures.md
bench=$repo/benchmarks

make_venv
install_module
# The compiler that built the module, from the build directory that
# install_module gave scikit-build-core ({wheel_tag}).
tag=$("$venv/bin/python" -c 'import sysconfig; print("cp312-abi3-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_root/$tag/CMakeCache.txt" 2>/dev/null)
[ -n "$cxx" ] || { echo "error: no CMAKE_CXX_COMPILER in $build_root/$tag/CMakeCache.txt" >&2; exit 1; }
compiler="$("$cxx" --version | head -n 1)"

# A build dir of its own: the test suite's stand-ins record calls.
bench_standins=$build_root/bench-standins
cmake -S "$repo/testing" -B "$bench_standins" -DCMAKE_BUILD_TYPE=Release \
    -DZEB_STANDIN_RECORDING=OFF >/dev/null
cmake --build "$bench_standins" --config Release --target zebdochandler --parallel >/dev/null
module=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("kavri").origin)')
library=$("$venv/bin/python" -c 'import platform; print("zebdochandler.dll" if platform.system() == "Windows" else "zebdochandler.so")')

count_instructions() {
    ensure_valgrind
    local marks=$bench_standins/callgrind_marks.so
    "${CC:-cc}" -O2 -shared -fPIC -o "$marks" "$bench/callgrind_marks.c"
    "$venv/bin/python" "$bench/instructions.py" --module "$module" \
        --standin "$bench_standins/$library" --marks "$marks" "$@"
}

if [ "$check" = yes ]; then
    echo "Compiler of the module: $compiler"
    "$venv/bin/python" "$bench/figures.py" machine
    echo
    count_instructions --check "$page"
    exit
fi

# The loader's floor for the import row: an empty stable-ABI extension.
floor=$bench_standins/floor/empty_extension.abi3.so
mkdir -p "$(dirname "$floor")"
python_include=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("include"))')
undefined=()
[ "$(uname -s)" != Darwin ] || undefined=(-undefined dynamic_lookup)
"${CC:-cc}" -O2 -shared -fPIC "${undefined[@]}" -I"$python_include" -o "$floor" \
    "$bench/empty_extension.c"

# Each program's report is kept for the page; a missed target (exit 1) is
# a figure like any other, but a report without its closing line is no
# report.
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
"$venv/bin/python" "$bench/bench.py" --module "$module" --standin "$bench_standins/$library" \
    --empty-extension "$floor" "$@" | tee "$out/times" || status=$?
grep -qE '^(Every call target met|A call target was missed)\.$' "$out/times" ||
    { echo "error: bench.py gave no report" >&2; exit 1; }

if [ "${KAVRI_BENCH_INSTRUCTIONS:-1}" = 0 ]; then
    echo "KAVRI_BENCH_INSTRUCTIONS=0: no count, so $page is left as it was"
    exit "$status"
fi
echo
count_instructions | tee "$out/instructions" || status=$?
grep -qE '^(Every row met|A row was missed)\.$' "$out/instructions" ||
    { echo "error: instructions.py gave no report" >&2; exit 1; }
"$venv/bin/python" "$bench/figures.py" write "$page" \
    --instructions "$out/instructions" --compiler "$compiler"
exit "$status"
