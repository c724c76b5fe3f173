#!/usr/bin/env bash
# Builds the module and the stand-ins, then runs the test suite.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

make_venv
install_module test
build_standins
cd "$repo"
KAVRI_STANDIN_DIR="$standin_dir" "$venv/bin/python" -m pytest "$@"
