#!/usr/bin/env bash
# Cross-compiles the module and the stand-in handler library for Windows x64
# with mingw-w64, warnings as errors, and checks the DLLs: the module against
# the limited API and linked to python3.dll alone, exporting PyInit_kavri
# only; the stand-in exporting the entry points of kavri/handler_api.h.
# docs/windows-build.md says what this proves and what it cannot. Prints one
# line when all is well; otherwise what failed. With KAVRI_ABI3T=1 the module
# is the abi3t build, against CPython 3.15's headers and list of its stable
# ABI from the Debian testing root (scripts/test-debian-testing.sh root),
# linked to python3t.dll and exporting PyModExport_kavri only; the stand-ins
# are not built again.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "$(uname -s)" != Linux ]; then
    echo "test-windows-build.sh: skipped, the cross build needs Debian's mingw-w64"
    exit 0
fi

target=x86_64-w64-mingw32
# mingw-w64's GCC 12 has std::thread and std::mutex, which the stand-in uses,
# only in its posix thread model; so that half of g++-mingw-w64-x86-64 alone.
cxx=$target-g++-posix
cc=$target-gcc-posix
ensure_debian_package "$cxx" g++-mingw-w64-x86-64-posix

python=$(find_python)
win_root=$build_root/windows
abi_flags=(-DPy_LIMITED_API=0x030C0000)
python_dll=python3.dll
entry=PyInit_kavri
stable_abi_list=()
if [ "${KAVRI_ABI3T:-}" = 1 ]; then
    testing_root=$(realpath -m "$build_root/debian-testing/root")
    python_include=$testing_root/usr/include/python3.15
    stable_abi_list=(--dll python3t.dll
        --list "$testing_root/usr/lib/python3.15/test/test_stable_abi_ctypes.py")
    win_root=$build_root/windows-abi3t
    abi_flags=(-DPy_LIMITED_API=0x030f0000 -DPy_TARGET_ABI3T=0x030f0000)
    python_dll=python3t.dll
    entry=PyModExport_kavri
else
    python_include=$("$python" -c 'import sysconfig; print(sysconfig.get_path("include"))')
fi
logs=$win_root/logs
rm -rf "$win_root"
mkdir -p "$win_root/objects" "$logs"

# Python.h includes "pyconfig.h" in quotes, which finds the file beside it
# first: a copy of CPython's headers without it makes the compiler go on to
# the Windows one of testing/python-windows.
if [ ! -f "$python_include/Python.h" ]; then
    echo "error: CPython's headers are not in $python_include" >&2
    exit 1
fi
cp -R "$python_include" "$win_root/python-include"
rm -f "$win_root/python-include/pyconfig.h"
# The stand-in sees handler_api.h alone, as through kavri::handler_api.
mkdir -p "$win_root/handler-api"
cp "$repo/kavri/handler_api.h" "$win_root/handler-api/"

# The module's sources are the ones CMakeLists.txt gives python_add_library.
mapfile -t sources < <(awk '
    /python_add_library\(kavri[ \t]/ { inside = 1 }
    inside {
        for (i = 1; i <= NF; i++) if ($i ~ /\.cpp\)?$/) { sub(/\)$/, "", $i); print $i }
        if (/\)/) inside = 0
    }' "$repo/CMakeLists.txt")
if [ "${#sources[@]}" -eq 0 ]; then
    echo "error: found no sources in python_add_library(kavri ...) of CMakeLists.txt" >&2
    exit 1
fi

# The flags of the Linux build (Release, the GCC branch of CMakeLists.txt and
# testing/CMakeLists.txt) in strict C++17, warnings as errors. CPython's headers are system headers, as CMake
# passes those of the imported Python target (-isystem; /external:I with
# MSVC): a warning inside them does not fail the build, here or there. The
# runtime is linked in, so that the DLLs need only Windows' own DLLs and
# python3.dll.
release=(-O3 -DNDEBUG)
module_flags=(-std=c++17 -Wall -Wextra -Wshadow -Werror -fno-exceptions "${release[@]}"
    "${abi_flags[@]}"
    -isystem "$repo/testing/python-windows" -isystem "$win_root/python-include")
standin_flags=(-Wall -Wextra -Wpedantic -Werror "${release[@]}"
    -I"$win_root/handler-api" -I"$repo/testing/zebdochandler")
standin_source=$repo/testing/zebdochandler/zebdochandler.cpp
standin_library=(-std=c++17 "${standin_flags[@]}" -DZEB_DOC_HANDLER_BUILDING -shared -static)

# Runs a command in the background, at most one per processor at a time, its
# output to a log; wait_all reports each one that failed, with its output.
max_jobs=$(nproc 2>/dev/null || echo 2)
labels=()
start() {
    local log=$logs/${#labels[@]}
    labels+=("$1")
    shift
    while [ "$(jobs -rp | wc -l)" -ge "$max_jobs" ]; do wait -n || true; done
    { "$@" >"$log.log" 2>&1 && echo 0 || echo $?; } >"$log.status" &
}
wait_all() {
    wait
    local i failed=0
    for i in "${!labels[@]}"; do
        if [ "$(cat "$logs/$i.status")" != 0 ]; then
            echo "error: the Windows build of ${labels[$i]} failed:" >&2
            cat "$logs/$i.log" >&2
            failed=1
        fi
        rm -f "$logs/$i.status" "$logs/$i.log"
    done
    labels=()
    return "$failed"
}

objects=()
for source in "${sources[@]}"; do
    if [ ! -f "$repo/$source" ]; then
        echo "error: CMakeLists.txt names $source, which does not exist" >&2
        exit 1
    fi
    object=$win_root/objects/$(basename "$source" .cpp).o
    objects+=("$object")
    start "$source" "$cxx" "${module_flags[@]}" -c "$repo/$source" -o "$object"
done
# Both ways testing/CMakeLists.txt builds it: recording calls for the tests,
# and without for the benchmarks.
if [ "${KAVRI_ABI3T:-}" != 1 ]; then
    start zebdochandler.dll "$cxx" "${standin_library[@]}" -DZEB_STANDIN_RECORDING=1 \
        -o "$win_root/zebdochandler.dll" "$standin_source"
    start "zebdochandler.dll without recording" "$cxx" "${standin_library[@]}" \
        -DZEB_STANDIN_RECORDING=0 -o "$win_root/norecording.dll" "$standin_source"
    # Both headers as plain C, as a user of the library includes them.
    start header_c_check.c "$cc" -std=c99 "${standin_flags[@]}" \
        -c "$repo/testing/zebdochandler/header_c_check.c" -o "$win_root/header_c_check.o"
fi
wait_all

# The Python DLL's import library, from exactly the names the objects use.
"$python" "$repo/scripts/python3_def.py" "${stable_abi_list[@]}" "$target-nm" \
    "$win_root/python3.def" "${objects[@]}"
"$target-dlltool" --input-def "$win_root/python3.def" --dllname "$python_dll" \
    --output-lib "$win_root/libpython3.a"
start kavri.pyd "$cxx" -shared -static -o "$win_root/kavri.pyd" "${objects[@]}" \
    "$win_root/libpython3.a"
wait_all

exports() {
    "$target-objdump" -p "$1" |
        awk '/^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
             table && /^[ \t]*\[/ { print $NF; next }
             { table = 0 }' | sort
}
# The DLLs a file imports from, in lower case.
imported_dlls() {
    "$target-objdump" -p "$1" | awk '/DLL Name:/ { print tolower($3) }' | sort -u
}

status=0
fail() {
    echo "error: $*" >&2
    status=1
}

pyd=$win_root/kavri.pyd
if [ "$(exports "$pyd")" != "$entry" ]; then
    fail "kavri.pyd should export $entry alone, it exports: $(exports "$pyd" | xargs)"
fi
python_dlls=$(imported_dlls "$pyd" | grep '^python' || true)
if [ "$python_dlls" != "$python_dll" ]; then
    fail "kavri.pyd should import from $python_dll alone of CPython's DLLs," \
        "it imports from: $(imported_dlls "$pyd" | xargs)"
fi
if [ "${KAVRI_ABI3T:-}" = 1 ]; then
    [ "$status" -ne 0 ] || echo "Windows x64, the abi3t build against CPython 3.15's headers:" \
        "it builds without a warning; kavri.pyd exports $entry alone and of CPython's DLLs" \
        "needs $python_dll alone"
    exit "$status"
fi

mapfile -t entry_points < <(grep -oE 'ZEB_DOC_HANDLER_API[[:space:]]+int[[:space:]]+[a-z_]+' \
    "$repo/kavri/handler_api.h" | awk '{ print $NF }')
if [ "${#entry_points[@]}" -eq 0 ]; then
    fail "found no entry points in kavri/handler_api.h"
fi
for dll in zebdochandler.dll norecording.dll; do
    listed=$(exports "$win_root/$dll")
    for entry in "${entry_points[@]}"; do
        grep -qx "$entry" <<<"$listed" || fail "the stand-in's $dll does not export $entry"
    done
    # Anything else exported would be the C++ runtime leaking out.
    others=$(grep -vE '^(zeb_doc_handler_|zebtest_)' <<<"$listed" || true)
    if [ -n "$others" ]; then
        fail "the stand-in's $dll exports more than its own functions: $(xargs <<<"$others")"
    fi
done
if [ "$status" -eq 0 ]; then
    echo "Windows x64: the module and the stand-ins build without a warning;" \
        "kavri.pyd exports PyInit_kavri alone and of CPython's DLLs needs python3.dll alone"
fi
exit "$status"
