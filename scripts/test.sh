#!/usr/bin/env bash
# Runs the test suite against the module as a user installs it: the wheel,
# built and repaired, in a fresh virtual environment for every CPython 3.12
# or later here; then checks the type stub. pytest's arguments are passed on.
# Then the release checks (the workflow, the sdist, a reproducible wheel, the
# suite from the sdist), the example host package that carries the module
# inside itself, the suite again under the sanitizers and one scenario under
# valgrind, each on every interpreter here, and the Windows build,
# cross-compiled. Last, in a root of Debian's testing release, the wheel, the
# sanitizer run and valgrind on each of its CPythons, and the module built
# with its GCC and Clang.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$repo/scripts/test-wheel.sh" "$@"
echo "=== release"
bash "$repo/scripts/test-release.sh" "$@"
echo "=== example host package"
bash "$repo/scripts/test-host-package.sh"
# The sanitizer run and valgrind on every interpreter here, as the suite,
# each with a build directory of its own.
mapfile -t pythons < <(wheel_pythons)
for python in "${pythons[@]}"; do
    minor=$(python_minor "$python")
    echo "=== sanitizers, CPython $minor"
    KAVRI_PYTHON=$python KAVRI_BUILD_ROOT=$build_root/cpython-$minor \
        bash "$repo/scripts/test-sanitizers.sh" "$@"
    echo "=== valgrind, CPython $minor"
    KAVRI_PYTHON=$python KAVRI_BUILD_ROOT=$build_root/cpython-$minor \
        bash "$repo/scripts/test-valgrind.sh"
done
echo "=== Windows x64 cross build"
bash "$repo/scripts/test-windows-build.sh"
echo "=== Debian testing root: the wheel, sanitizers and valgrind on its newest CPythons; its GCC and Clang"
bash "$repo/scripts/test-debian-testing.sh" "$@"
