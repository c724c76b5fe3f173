#!/usr/bin/env bash
# The release checks, offline: the wheel workflow is valid against GitHub's
# workflow schema, cibuildwheel selects for each of its runners CPython 3.12
# through the newest release it knows, as the classifiers say, and zizmor
# finds nothing in the workflow or dependabot's configuration. The
# sdist, built as the workflow builds it, holds exactly git's files less
# sdist.exclude; its wheel is built from the unpacked sdist without a write
# into that tree and is the same byte for byte as the wheel built from the
# checkout; twine, check-wheel-contents and check_release.py accept both;
# and the suite runs from the unpacked sdist against that wheel, as
# cibuildwheel runs it. pytest's arguments are passed on to that run.
# Needs a git checkout: the sdist is compared with `git ls-files`.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ ! -e "$repo/.git" ]; then
    echo "error: the release checks need a git checkout (the sdist is compared with git ls-files);" \
        "from an sdist, run the suite with pip install .[test] and pytest" >&2
    exit 1
fi

release_root=$build_root/release
# The release tools go into the tools' environment (common.sh).
venv=$tools
# The versions whose options and output these checks rely on. The release
# tools (cibuildwheel, build, twine, check-wheel-contents) are the ones the
# workflow pins in its env, read from it: one place for both.
tool_requirements=(
    "check-jsonschema==0.40.0"
    "zizmor==1.32.0"
    "trove-classifiers==2026.9.21.13"
    "ruamel.yaml"
)
check_release() { "$tools/bin/python" "$repo/scripts/check_release.py" "$@"; }

install_tools "${tool_requirements[@]}"
pinned=$(check_release requirements)
mapfile -t pinned <<<"$pinned"
install_tools "${pinned[@]}"

echo "--- the workflow"
"$tools/bin/check-jsonschema" --builtin-schema vendor.github-workflows \
    "$repo/.github/workflows/wheels.yml"
"$tools/bin/check-jsonschema" --builtin-schema vendor.dependabot "$repo/.github/dependabot.yml"
check_release selection "$tools/bin/cibuildwheel"
# The workflow's and dependabot's security audit, with the pinning policy
# and the accepted findings in .github/zizmor.yml: no finding may be left.
quietly "$tools/bin/zizmor" --offline --persona=pedantic --config "$repo/.github/zizmor.yml" "$repo/.github"
echo "zizmor: no findings in .github (offline, pedantic, .github/zizmor.yml)"
check_release classifiers

echo "--- the sdist"
dist=$release_root/dist
rm -rf "$dist"
quietly "$tools/bin/python" -m build --sdist --outdir "$dist" "$repo"
sdist=$(ls "$dist"/*.tar.gz)
check_release sdist "$sdist"

# The wheel that `scripts/test-wheel.sh build` built from the checkout,
# before its repair; and the wheel built from the unpacked sdist in the
# backend's default build directory, a fresh temporary one. Both are `pip wheel`'s own output:
# auditwheel repair, delocate and delvewheel are the platforms' tools,
# which rewrite the wheel after the build, and the published wheels get
# them in cibuildwheel's containers and runners, not here.
from_checkout=$build_root/wheel/dist
[ -n "$(ls "$from_checkout"/*.whl 2>/dev/null)" ] ||
    { echo "error: no wheel in $from_checkout: run scripts/test-wheel.sh build first" >&2; exit 1; }
unpacked=$release_root/unpacked
rm -rf "$unpacked"
mkdir -p "$unpacked"
tar -xzf "$sdist" -C "$unpacked"
source_tree=$(ls -d "$unpacked"/kavri-*)
tree_state() { (cd "$source_tree" && find . -printf '%p %y %s %T@ %m\n' | sort); }
before=$(tree_state)
quietly "$tools/bin/python" -m pip wheel --no-deps --wheel-dir "$dist" \
    -Ccmake.define.KAVRI_WARNINGS_AS_ERRORS=ON "$source_tree"
if [ "$before" != "$(tree_state)" ]; then
    echo "error: building the wheel wrote into the unpacked sdist:" >&2
    diff <(echo "$before") <(tree_state) >&2
    exit 1
fi
wheel=$(ls "$dist"/*.whl)
check_release identical "$(ls "$from_checkout"/*.whl)" "$wheel" --epoch "$SOURCE_DATE_EPOCH"
quietly "$tools/bin/twine" check --strict "$sdist" "$wheel"
"$tools/bin/check-wheel-contents" --config "$repo/pyproject.toml" "$wheel"
check_release dists "$dist"

# cibuildwheel's test step for a wheel built from the sdist: a fresh
# environment with the wheel, its test extra and CMake, and the suite of
# the unpacked sdist run from a scratch directory. The suite builds the
# stand-in handler libraries itself, from the sdist's testing/, once for
# pytest-xdist's workers.
echo "--- the suite from the sdist"
env=$release_root/venv
rm -rf "$env"
"$(find_python)" -m venv "$env"
quietly "$env/bin/python" -m pip install "$wheel[test]" "cmake>=3.26"
scratch=$release_root/scratch
rm -rf "$scratch"
mkdir -p "$scratch"
(cd "$scratch" && "$env/bin/pytest" -p no:cacheprovider -n auto "$source_tree/tests" "$@")
