# Shared by the stages that run in a root of Debian's testing release
# (scripts/test-debian-testing.sh, scripts/test-emulated.sh): checks that the
# machine can make and enter one, enters it, removes it, and fills the
# wheelhouse pip takes its packages from there. Sourced after common.sh.

# Absolute: the roots' mounts and chroot need it.
build_root=$(realpath -m "$build_root")
mirror=${KAVRI_DEBIAN_MIRROR:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# The testing release's index on a mirror may be past its Valid-Until date;
# its signature is still checked.
apt_options=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false)

fail() {
    echo "error: $*" >&2
    exit 1
}

# require_root_tools STAGE SKIP_HINT: Linux, root, Debian's packages and a
# private mount namespace, or the stage stops with what is missing.
require_root_tools() {
    local stage=$1 hint=$2
    [ "$(uname -s)" = Linux ] || fail "$stage needs Linux ($hint)"
    [ "$(id -u)" -eq 0 ] || fail "$stage needs root for debootstrap, mount and chroot ($hint)"
    command -v apt-get >/dev/null 2>&1 ||
        fail "$stage needs Debian's packages (apt-get) for debootstrap ($hint)"
    unshare --mount true 2>/dev/null ||
        fail "unshare --mount failed: entering the root needs a private mount namespace ($hint)"
}

# in_root ROOT COMMAND...: runs the command in the root, with the repository
# and the build directory at their own paths. The root's own mounts (proc, a
# fresh /dev/shm and /tmp, the repository and the build directory) live in a
# private mount namespace: they end with its last process, also when the
# command fails or is interrupted.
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
' in_root "$1" "$repo" "$build_root" "${@:2}"
}

# Nothing may be mounted under a root when it is removed: rm would go
# through a bind mount into the repository.
remove_root() {
    local root=$1 mounted
    mounted=$(findmnt --list --noheadings --output TARGET |
        awk -v root="$root" '$0 == root || index($0, root "/") == 1')
    [ -z "$mounted" ] ||
        fail "mounted under $root: $mounted; unmount it before the root is made again"
    rm -rf --one-file-system "$root"
}

# require_disk DIRECTORY KB WHAT: stops unless the directory's file system
# has that much free.
require_disk() {
    local free_kb
    mkdir -p "$1"
    free_kb=$(df --output=avail -k "$1" | tail -1)
    [ "$free_kb" -ge "$2" ] ||
        fail "$3 needs about $(($2 / 1000000)) GB; $1 has $((free_kb / 1024)) MB free"
}

# fill_wheelhouse WHEELHOUSE PIP_DOWNLOAD_OPTIONS -- MINOR...: pip in a root
# takes everything from its wheelhouse (the root has its own certificate
# bundle and no pip configuration, and needs neither): the build backend and
# the test extra, as pyproject.toml gives them, for each interpreter, in case
# a requirement differs by version. This machine's pip downloads them.
fill_wheelhouse() {
    local wheelhouse=$1 options=() minor requirements
    shift
    while [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    install_tools
    requirements=$("$tools/bin/python" -c 'import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))
print("\n".join(project["build-system"]["requires"] + project["project"]["optional-dependencies"]["test"]))' \
        "$repo/pyproject.toml")
    mapfile -t requirements <<<"$requirements"
    mkdir -p "$wheelhouse"
    for minor in "$@"; do
        quietly "$tools/bin/python" -m pip download --dest "$wheelhouse" --only-binary=:all: \
            --implementation cp --python-version "$minor" "${options[@]}" "${requirements[@]}" ||
            fail "the wheels for CPython $minor could not be downloaded into $wheelhouse"
    done
}
