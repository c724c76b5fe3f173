#!/usr/bin/env bash
# The release checks, offline: the wheel workflow is valid against GitHub's
# workflow schema, cibuildwheel selects for each of its runners CPython 3.12
# through the newest release it knows, as the classifiers say, and zizmor
# finds nothing in the workflow or dependabot's configuration. The
# sdist, built as the workflow builds it, holds exactly git's files less
# sdist.exclude; its wheel is built from the unpacked sdist without a write
# into that tree and is the same byte for byte as the wheel built from the
# checkout; twine, check-wheel-contents and check_release.py accept both;
# and plain `pytest` runs in the unpacked sdist against that wheel, without
# pytest-xdist and sybil, as a packager may. pytest's arguments are passed
# on to that run.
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
check_release readme "$dist"

# A packager's run: the wheel built from the sdist with the test extra less
# pytest-xdist and sybil, and plain `pytest` in the unpacked sdist, which
# must pass without either and skip every docs page with the reason. The
# suite builds the stand-in handler libraries itself, from the sdist's
# testing/ (the tree was checked above, before the suite writes build/).
echo "--- the suite from the sdist, as a packager runs it"
env=$release_root/venv
rm -rf "$env"
"$(find_python)" -m venv "$env"
requirements=$("$env/bin/python" - "$source_tree/pyproject.toml" <<'EOF'
import re
import sys
import tomllib

extra = tomllib.load(open(sys.argv[1], "rb"))["project"]["optional-dependencies"]["test"]
print("\n".join(r for r in extra if not re.match(r"(pytest-xdist|sybil)\b", r)))
EOF
)
mapfile -t requirements <<<"$requirements"
quietly "$env/bin/python" -m pip install "$wheel" "${requirements[@]}" "cmake>=3.26"
"$env/bin/python" -c 'import importlib.util as u; raise SystemExit([m for m in ("xdist", "sybil") if u.find_spec(m)] or None)' ||
    { echo "error: the packager's environment has pytest-xdist or sybil" >&2; exit 1; }
log=$release_root/packager-suite.log
status=0
(cd "$source_tree" && PYTHONDONTWRITEBYTECODE=1 "$env/bin/pytest" -p no:cacheprovider "$@") 2>&1 |
    tee "$log" || status=$?
[ "$status" -eq 0 ] || exit "$status"
# pytest's own arguments (-k ...) may deselect the pages.
[ "$#" -eq 0 ] || exit 0
pages=$(cd "$source_tree" && ls README.md docs/*.md | wc -l)
grep -qE "^SKIPPED \[$pages\] .*sybil is not installed" "$log" || {
    echo "error: the run did not skip each of the $pages docs pages for want of sybil" >&2
    exit 1
}
