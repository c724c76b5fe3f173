#!/usr/bin/env bash
# Builds the module, lays it out beside the stand-in handler library and
# runs a short session with it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

make_venv
install_module
build_standins

demo_dir="$build_root/demo"
rm -rf "$demo_dir"
mkdir -p "$demo_dir"
module=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("kavri").origin)')
cp "$module" "$demo_dir/"
cp "$standin_dir/zebdochandler.so" "$demo_dir/"

# The demonstration imports the copy beside the stand-in library, not the
# installed one: the handler library is found next to the module file.
PYTHONPATH="$demo_dir:$repo/testing/host:$repo/testing" "$venv/bin/python" "$repo/scripts/demo.py"
