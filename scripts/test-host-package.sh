#!/usr/bin/env bash
# Builds the example host package (examples/host-package), which carries
# kavri and the stand-in handler library in lorvane/_native/, from a copy of
# the files of kavri's tree that its README names, and checks what its wheel
# holds; installs the wheel into a fresh virtual environment, runs a
# session with it there, type-checks two clients of it with mypy --strict,
# uninstalls it, and fails if any file of it is left behind. Prints one line
# for the type check and one at the end; otherwise quiet unless it fails.
# With KAVRI_ABI3T=1 the host carries the abi3t build (CPython 3.15 and later).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

python=$(find_python)
host_root=$build_root/host-package
build_options=()
check_options=()
pip_python=()
if [ "${KAVRI_ABI3T:-}" = 1 ]; then
    host_root=$build_root/host-package-abi3t
    build_options=("${abi3t_options[@]}")
    check_options=(--tag "$abi3t_tag")
    pip_python=(--python "$python")
fi
# The build tools are the tools' environment's (common.sh).
venv=$tools
env=$host_root/venv
dist=$host_root/dist

# The example is built from a copy of kavri's tree that holds only what
# examples/host-package/README.md says a host must carry (kavri's project,
# cmake/, kavri/, LICENSE) and the stand-in the example builds (testing/'s
# CMake project and its sources), so that list is proved enough. The copy
# keeps the files' times, so the build directory's work stands.
host_tree_files=(CMakeLists.txt cmake/ kavri/ LICENSE
    testing/CMakeLists.txt testing/zebdochandler/ testing/open_spy/)
copy_host_tree() {
    local path
    rm -rf "$1"
    mkdir -p "$1"
    for path in "${host_tree_files[@]}"; do
        grep -qF "\`$path\`" "$repo/examples/host-package/README.md" ||
            { echo "error: examples/host-package/README.md does not name \`$path\`" >&2; return 1; }
        (cd "$repo" && cp -a --parents "$path" "$1")
    done
    (cd "$repo" && cp -a --parents examples/host-package "$1")
}

install_tools "$mypy_requirement"
rm -rf "$dist"
copy_host_tree "$host_root/kavri"
quietly "$venv/bin/python" -m pip "${pip_python[@]}" wheel --no-deps --wheel-dir "$dist" \
    -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON "-Cbuild-dir=$host_root/build-from-copy" \
    "${build_options[@]}" "$host_root/kavri/examples/host-package"
wheel=$(ls "$dist"/*.whl)
"$venv/bin/python" "$repo/scripts/check_host_wheel.py" "$wheel" "${check_options[@]}"

# A fresh environment without a pip of its own, which would take seconds to
# install: the tools' pip installs into it and uninstalls from it.
rm -rf "$env"
"$python" -m venv --without-pip "$env"
before=$host_root/files-before
after=$host_root/files-after
find "$env" -mindepth 1 | sort >"$before"
quietly venv_pip "$env" install --no-deps "$wheel"
# Isolated (-I): neither the script's directory nor PYTHONPATH comes first,
# so lorvane is the installed one.
(cd "$host_root" && "$env/bin/python" -I "$repo/scripts/host_package_session.py" "$repo/testing")
# mypy from the tools, reading the environment's site-packages as a user's
# mypy installed there would: kavri's types come from the host's wheel alone.
(cd "$host_root" && "$venv/bin/python" "$repo/scripts/check_stub_clients.py" \
    "$repo/testing/host_stub_clients" --python-executable "$env/bin/python")
quietly venv_pip "$env" uninstall --yes lorvane
find "$env" -mindepth 1 | sort >"$after"
left=$(comm -13 "$before" "$after")
if [ -n "$left" ]; then
    echo "error: uninstalling lorvane left these behind in $env:" >&2
    echo "$left" >&2
    exit 1
fi
echo "host package: its wheel installs, a session runs, its kavri is typed," \
    "uninstalling it leaves nothing"
