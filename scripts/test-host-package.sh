#!/usr/bin/env bash
# Builds the example host package (examples/host-package), which carries
# kavri and the stand-in handler library in lorvane/_native/, and checks what
# its wheel holds; installs the wheel into a fresh virtual environment, runs a
# session with it there, type-checks two clients of it with mypy --strict,
# uninstalls it, and fails if any file of it is left behind. Prints one line
# for the type check and one at the end; otherwise quiet unless it fails.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

host_root=$build_root/host-package
# The build tools are the tools' environment's (common.sh).
venv=$tools
env=$host_root/venv
dist=$host_root/dist

install_tools "$mypy_requirement"
rm -rf "$dist"
quietly "$venv/bin/python" -m pip wheel --no-deps --wheel-dir "$dist" \
    -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON "-Cbuild-dir=$host_root/build" \
    "$repo/examples/host-package"
wheel=$(ls "$dist"/*.whl)
"$venv/bin/python" "$repo/scripts/check_host_wheel.py" "$wheel"

# A fresh environment without a pip of its own, which would take seconds to
# install: the tools' pip installs into it and uninstalls from it.
rm -rf "$env"
python=$(find_python)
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
