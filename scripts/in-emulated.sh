#!/usr/bin/env bash
# Runs inside an emulated root (scripts/test-emulated.sh enters it): the
# module built from source with warnings as errors into a fresh virtual
# environment of the root's python3, the stand-ins, and the suite, in
# parallel (pytest-xdist). pytest's arguments are passed on. With
# KAVRI_MEASURE_STACKS=1, then the figures of tests/test_recursion.py's
# KNOWN_STACKS for this architecture (scripts/measure_stacks.py).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The release's CMake and ninja build both, so pip's build environment
# needs neither from PyPI.
venv=$build_root/venv
rm -rf "$venv"
# pip from the wheelhouse's wheel, which runs as it is.
python3 -m venv --without-pip "$venv"
pip_wheel=$(ls "$PIP_FIND_LINKS"/pip-*.whl | sort -V | tail -n 1)
quietly "$venv/bin/python" "$pip_wheel/pip" install pip
echo "=== $(uname -m), CPython $("$venv/bin/python" -c 'import platform; print(platform.python_version())')"
# The module and the stand-ins side by side: each build's compiler checks
# take minutes under emulation.
quietly install_module test &
module_build=$!
build_standins || { wait "$module_build"; exit 1; }
wait "$module_build"
check_installed "$venv"
cd "$repo"
status=0
KAVRI_STANDIN_DIR="$standin_dir" KAVRI_CMAKE="$(command -v cmake)" \
    "$venv/bin/pytest" -p no:cacheprovider "${parallel_pytest[@]}" "$@" || status=$?
if [ "${KAVRI_MEASURE_STACKS:-}" = 1 ]; then
    KAVRI_STANDIN_DIR="$standin_dir" "$venv/bin/python" scripts/measure_stacks.py || status=1
fi
exit "$status"
