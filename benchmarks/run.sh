#!/usr/bin/env bash
# Builds the module and the stand-in handler library without call
# recording, then runs the benchmark (bench.py: times) and counts the
# instructions of every call (instructions.py, under callgrind). Arguments
# go to bench.py (bash benchmarks/run.sh --rounds 11 --import-runs 50 for a
# quick run); KAVRI_BENCH_INSTRUCTIONS=0 skips the count.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"

make_venv
install_module

# A build dir of its own: the test suite's stand-ins record calls.
bench_standins=$build_root/bench-standins
cmake -S "$repo/testing" -B "$bench_standins" -DCMAKE_BUILD_TYPE=Release \
    -DZEB_STANDIN_RECORDING=OFF >/dev/null
cmake --build "$bench_standins" --config Release --target zebdochandler --parallel >/dev/null

# The loader's floor for the import row: an empty stable-ABI extension.
floor=$bench_standins/floor/empty_extension.abi3.so
mkdir -p "$(dirname "$floor")"
python_include=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("include"))')
undefined=()
[ "$(uname -s)" != Darwin ] || undefined=(-undefined dynamic_lookup)
"${CC:-cc}" -O2 -shared -fPIC "${undefined[@]}" -I"$python_include" -o "$floor" \
    "$repo/benchmarks/empty_extension.c"
module=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("kavri").origin)')
library=$("$venv/bin/python" -c 'import platform; print("zebdochandler.dll" if platform.system() == "Windows" else "zebdochandler.so")')
status=0
"$venv/bin/python" "$repo/benchmarks/bench.py" --module "$module" --standin "$bench_standins/$library" \
    --empty-extension "$floor" "$@" || status=$?

if [ "${KAVRI_BENCH_INSTRUCTIONS:-1}" != 0 ]; then
    echo
    ensure_valgrind
    marks=$bench_standins/callgrind_marks.so
    "${CC:-cc}" -O2 -shared -fPIC -o "$marks" "$repo/benchmarks/callgrind_marks.c"
    "$venv/bin/python" "$repo/benchmarks/instructions.py" --module "$module" \
        --standin "$bench_standins/$library" --marks "$marks" || status=$?
fi
exit "$status"
