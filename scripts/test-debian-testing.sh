#!/usr/bin/env bash
# The newest CPython releases and compilers: inside a root of Debian's
# testing release, made with debootstrap once and then reused, installs the
# wheel that scripts/test-wheel.sh built into a fresh virtual environment for
# every CPython 3.12 or later that the release offers and runs the suite
# there, then the sanitizer run and the valgrind scenario on each; builds the
# module with the release's GCC and Clang, warnings as errors
# (scripts/in-debian-testing.sh does all that inside the root). pytest's
# arguments are passed on.
#
# Needs Linux, root (debootstrap, mount namespaces, chroot), Debian's
# packages and its mirror. KAVRI_SKIP_DEBIAN_TESTING=1 skips it on purpose;
# without that, a machine that cannot make or enter the root fails here.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

skip_hint="set KAVRI_SKIP_DEBIAN_TESTING=1 to skip this stage on purpose"
if [ "${KAVRI_SKIP_DEBIAN_TESTING:-}" = 1 ]; then
    echo "test-debian-testing.sh: skipped (KAVRI_SKIP_DEBIAN_TESTING=1)"
    exit 0
fi
fail() {
    echo "error: $*" >&2
    exit 1
}

# Absolute: the root's mounts and chroot need it.
build_root=$(realpath -m "$build_root")
state=$build_root/debian-testing
root=$state/root
# Written only once the root is complete: a root without it is made again.
# Its first line is a digest of how the root is made (so a change there makes
# it again), then come the interpreters installed there.
marker=$state/root-complete
wheelhouse=$state/wheelhouse
mirror=${KAVRI_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The testing release's index on a mirror may be past its Valid-Until date;
# its signature is still checked.
apt_options=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false)

[ "$(uname -s)" = Linux ] || fail "the Debian testing stage needs Linux ($skip_hint)"
[ "$(id -u)" -eq 0 ] ||
    fail "the Debian testing stage needs root for debootstrap, mount and chroot ($skip_hint)"
command -v apt-get >/dev/null 2>&1 ||
    fail "the Debian testing stage needs Debian's packages (apt-get) for debootstrap ($skip_hint)"
unshare --mount true 2>/dev/null ||
    fail "unshare --mount failed: entering the root needs a private mount namespace ($skip_hint)"
wheel=$(ls "$build_root"/wheel/wheelhouse/*.whl 2>/dev/null) && [ "$(wc -l <<<"$wheel")" -eq 1 ] ||
    fail "no single wheel in $build_root/wheel/wheelhouse: run scripts/test-wheel.sh first"
# The root's own mounts (proc, a fresh /dev/shm and /tmp, the repository and
# the build directory) live in a private mount namespace: they end with its
# last process, also when the command fails or is interrupted.
in_root() {
    unshare --mount --propagation private -- bash -euo pipefail -c '
root=$1 repo=$2 build_root=$3
shift 3
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mkdir -p "$root$repo"
mount --bind "$repo" "$root$repo"
case $build_root/ in
    "$repo"/*) ;;
    *) mkdir -p "$root$build_root" && mount --bind "$build_root" "$root$build_root" ;;
esac
exec chroot "$root" /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
    ${SOURCE_DATE_EPOCH:+SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH"} \
    ${KAVRI_HYPOTHESIS_EXAMPLES:+KAVRI_HYPOTHESIS_EXAMPLES="$KAVRI_HYPOTHESIS_EXAMPLES"} "$@"
' in_root "$root" "$repo" "$build_root" "$@"
}

# Nothing may be mounted under the root when it is removed: rm would go
# through a bind mount into the repository.
remove_root() {
    local mounted
    mounted=$(findmnt --list --noheadings --output TARGET |
        awk -v root="$root" '$0 == root || index($0, root "/") == 1')
    [ -z "$mounted" ] ||
        fail "mounted under $root: $mounted; unmount it before the root is made again"
    rm -rf --one-file-system "$root"
}

# Every CPython 3.12 or later that the release's index offers, each with its
# venv module, headers and debugging symbols (python3.N-dbg: without them the
# valgrind suppressions, which name the interpreter's functions, match
# nothing); _testcapi, which the allocation-failure and subinterpreter tests
# need, comes with python3.N (in libpython3.N-stdlib). GCC, Clang and
# valgrind; make for CMake.
# Prints the interpreters' names; apt's output goes to stderr.
install_packages() {
    in_root apt-get "${apt_options[@]}" update -qq >&2 || return 1
    local pythons packages=(g++ clang make valgrind) python
    pythons=$(in_root apt-cache pkgnames python3. | grep -E '^python3\.[0-9]+$' |
        awk -F. '$2 >= 12' | sort -V)
    if [ -z "$pythons" ]; then
        echo "error: Debian testing's index offers no CPython 3.12 or later" >&2
        return 1
    fi
    for python in $pythons; do
        packages+=("$python" "$python-venv" "$python-dev" "$python-dbg")
    done
    in_root env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y -qq \
        "${packages[@]}" >&2 || return 1
    in_root apt-get clean || return 1
    for python in $pythons; do
        in_root "$python" -c 'import _testcapi, ensurepip, sysconfig, os
assert os.path.isfile(os.path.join(sysconfig.get_path("include"), "Python.h"))' || {
            echo "error: $python in the root lacks _testcapi, ensurepip or its headers" >&2
            return 1
        }
    done
    echo "$pythons"
}

make_root() {
    ensure_debian_package debootstrap debootstrap
    ensure_debian_package "$keyring" debian-archive-keyring
    mkdir -p "$state"
    local free_kb
    free_kb=$(df --output=avail -k "$state" | tail -1)
    [ "$free_kb" -ge 4000000 ] ||
        fail "the Debian testing root and its builds need about 4 GB; $state has $((free_kb / 1024)) MB free"
    echo "making a Debian testing root in $root from $mirror (once)"
    remove_root
    # What was built against the old root goes with it.
    rm -rf "$marker" "$state/work"
    local log=$state/debootstrap.log
    # debootstrap mounts proc and sys in the root while it works; inside a
    # private namespace they cannot outlive it. bookworm's debootstrap knows
    # no script under testing's codename; testing's is sid's.
    if ! unshare --mount --propagation private -- debootstrap --variant=minbase \
        --keyring="$keyring" testing "$root" "$mirror" /usr/share/debootstrap/scripts/sid \
        >"$log" 2>&1; then
        tail -20 "$log" >&2
        fail "debootstrap could not make a Debian testing root from $mirror (log: $log)"
    fi
    local pythons
    log=$state/packages.log
    if ! pythons=$(install_packages 2>"$log"); then
        tail -40 "$log" >&2
        fail "the Debian testing root's packages could not be installed (log: $log)"
    fi
    { echo "$recipe"; echo "$pythons"; } >"$marker.new"
    mv "$marker.new" "$marker"
}

# pip inside the root takes everything from this wheelhouse: the root has its
# own certificate bundle and no pip configuration, and needs neither.
fill_wheelhouse() {
    venv=$state/download
    quietly make_venv
    local requires minor requirements
    requires=$("$venv/bin/python" -c 'import sys, tomllib
print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["build-system"]["requires"]))' \
        "$repo/pyproject.toml")
    mapfile -t requirements <<<"$requires"
    mkdir -p "$wheelhouse"
    # Per interpreter, in case a requirement differs by version; the cmake and
    # ninja that scikit-build-core may ask for, and pip, which make_venv
    # upgrades.
    for minor in "$@"; do
        quietly "$venv/bin/python" -m pip download --dest "$wheelhouse" --only-binary=:all: \
            --implementation cp --python-version "$minor" \
            "$wheel[test]" pip "cmake>=3.26" ninja "${requirements[@]}" ||
            fail "the wheels for CPython $minor could not be downloaded into $wheelhouse"
    done
}

recipe=$(declare -f make_root install_packages | sha256sum | cut -c1-16)
[ -f "$marker" ] && [ "$(head -1 "$marker")" = "$recipe" ] || make_root
mapfile -t pythons < <(tail -n +2 "$marker")
echo "Debian testing root: $root ($(du -sh --one-file-system "$root" | cut -f1))"
minors=()
for python in "${pythons[@]}"; do
    minors+=("${python#python}")
done
fill_wheelhouse "${minors[@]}"

in_root env PIP_NO_INDEX=1 PIP_FIND_LINKS="$wheelhouse" PIP_DISABLE_PIP_VERSION_CHECK=1 \
    KAVRI_BUILD_ROOT="$state/work" KAVRI_WHEEL="$wheel" \
    KAVRI_DEBIAN_PYTHONS="${pythons[*]}" \
    bash "$repo/scripts/in-debian-testing.sh" "$@"
