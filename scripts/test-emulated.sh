#!/usr/bin/env bash
# The suite on other architectures: Linux arm64, which the wheels are built
# for, and big-endian s390x, which takes the byte-order paths (the refusal of
# the other order, the ELF check reading the file in its native order). In a
# root of Debian's testing release for the architecture (build/emulated/ARCH),
# made with debootstrap once and then reused, whose programs qemu's user-mode
# emulator runs, started by binfmt_misc: the module built from source with
# warnings as errors, the stand-ins, and the whole suite on the release's
# python3, in parallel (scripts/in-emulated.sh). pytest's arguments are
# passed on.
#
#   bash scripts/test-emulated.sh arm64|s390x [PYTEST_ARGS...]
#
# The emulator comes from Debian testing's qemu-user package, extracted
# under build/emulated/qemu, not installed: Debian 12's qemu 7.2 runs
# testing's arm64 programs some 100 times slower than native (it emulates
# pointer authentication), testing's about 12. Its binfmt_misc handler is
# registered under a name of this project's (kavri-aarch64, kavri-s390x) for
# the stage only and removed at its end, also on failure or interrupt; with
# the fix-binary flag the kernel holds the emulator open, so the root needs no
# copy of it. binfmt_misc, where it is not mounted, is mounted in a private
# mount namespace of the stage's, which ends with it.
#
# Needs Linux, root, binfmt_misc, Debian's packages and its mirror.
# KAVRI_SKIP_EMULATED=1 skips it on purpose; without that, a machine that
# cannot run it fails here with what is missing.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "${KAVRI_SKIP_EMULATED:-}" = 1 ]; then
    echo "test-emulated.sh: skipped (KAVRI_SKIP_EMULATED=1)"
    exit 0
fi
arch=${1:-}
case $arch in
    arm64) qemu_arch=aarch64 ;;
    s390x) qemu_arch=s390x ;;
    *)
        echo "usage: test-emulated.sh arm64|s390x [PYTEST_ARGS...]" >&2
        exit 2
        ;;
esac
shift
source "$repo/scripts/debian-root.sh"
skip_hint="set KAVRI_SKIP_EMULATED=1 to skip this stage on purpose"
require_root_tools "the emulated stage" "$skip_hint"

binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
    grep -qw binfmt_misc /proc/filesystems ||
        fail "the kernel has no binfmt_misc, which the emulated stage needs to run $arch programs ($skip_hint)"
    [ -z "${KAVRI_EMULATED_NAMESPACE:-}" ] ||
        fail "binfmt_misc could not be mounted on $binfmt ($skip_hint)"
    # Once more, in a private mount namespace in which to mount it.
    exec unshare --mount --propagation private -- env KAVRI_EMULATED_NAMESPACE=1 \
        bash -c 'mount -t binfmt_misc binfmt_misc "$1" && shift && exec bash "$@"' \
        mount_binfmt "$binfmt" "${BASH_SOURCE[0]}" "$arch" "$@"
fi

state=$build_root/emulated/$arch
root=$state/root
marker=$state/root-complete
wheelhouse=$state/wheelhouse
qemu=$build_root/emulated/qemu
handler=kavri-$qemu_arch

# Debian testing's qemu-user, fetched by apt from the testing release with a
# configuration of its own (this machine's sources and state stay as they
# are), for both architectures' stages, which may run side by side.
fetch_qemu() {
    [ ! -x "$qemu/usr/bin/qemu-$qemu_arch" ] || return 0
    local apt=$build_root/emulated/apt
    rm -rf "$apt" "$qemu" "$qemu.new"
    mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/empty"
    echo "deb [signed-by=$keyring] $mirror testing main" >"$apt/sources.list"
    : >"$apt/status"
    local config=("${apt_options[@]}" -o APT::Sandbox::User=root
        -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/empty"
        -o Dir::Etc::Preferences="$apt/empty/none" -o Dir::Etc::PreferencesParts="$apt/empty"
        -o Dir::State::Lists="$apt/lists" -o Dir::State::status="$apt/status"
        -o Dir::Cache="$apt" -o Dir::Cache::Archives="$apt/archives")
    quietly apt-get "${config[@]}" update ||
        fail "the index of Debian testing could not be read from $mirror"
    (cd "$apt" && quietly apt-get "${config[@]}" download qemu-user) ||
        fail "Debian testing's qemu-user could not be downloaded from $mirror"
    dpkg-deb -x "$apt"/qemu-user_*.deb "$qemu.new"
    mv "$qemu.new" "$qemu"
    rm -rf "$apt"
}
ensure_debian_package debootstrap debootstrap
ensure_debian_package "$keyring" debian-archive-keyring
mkdir -p "$build_root/emulated"
(flock 9 && fetch_qemu) 9>"$build_root/emulated/qemu.lock"
"$qemu/usr/bin/qemu-$qemu_arch" --version | head -1

# The handler is the package's own (magic, mask, flags), under this
# project's name and with the extracted emulator; F is in its flags.
[ ! -e "$binfmt/$handler" ] ||
    fail "a binfmt_misc handler $handler is registered already, by another run or one that was" \
        "killed: remove it with 'echo -1 > $binfmt/$handler' once no run uses it"
rule=$(sed -e "s|^:qemu-$qemu_arch:|:$handler:|" \
    -e "s|:/usr/bin/qemu-$qemu_arch:\([A-Z]*\)$|:$qemu/usr/bin/qemu-$qemu_arch:\1|" \
    "$qemu/usr/share/qemu/binfmt.d/qemu-$qemu_arch.conf")
case $rule in
    ":$handler:"*":$qemu/usr/bin/qemu-$qemu_arch:"*F*) ;;
    *) fail "unexpected binfmt_misc rule in qemu-user's qemu-$qemu_arch.conf: $rule" ;;
esac
# Only once this run has registered it: a handler of that name that another
# run registered meanwhile is that run's.
registered=0
unregister() {
    if [ "$registered" = 1 ] && [ -e "$binfmt/$handler" ]; then
        echo -1 >"$binfmt/$handler"
    fi
}
trap unregister EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
echo "$rule" >"$binfmt/register" 2>/dev/null ||
    fail "binfmt_misc refused to register the handler $handler ($skip_hint)"
registered=1

# The packages: python3 and its headers (_testcapi comes with it), GCC,
# CMake and ninja for the build, and the locale sources a test makes a
# non-UTF-8 locale from. Not python3-venv: its pip wheel brings
# ca-certificates, whose set-up runs a few programs for each certificate,
# which takes minutes under emulation; pip comes from the wheelhouse.
make_root() {
    require_disk "$state" 3000000 "the $arch root and its builds"
    echo "making a Debian testing root for $arch in $root from $mirror (once)"
    remove_root "$root"
    rm -rf "$marker" "$state/work"
    local log=$state/debootstrap.log
    # The first stage here, the second under emulation in the root.
    if ! unshare --mount --propagation private -- debootstrap --foreign --arch="$arch" \
        --variant=minbase --keyring="$keyring" testing "$root" "$mirror" \
        /usr/share/debootstrap/scripts/sid >"$log" 2>&1 ||
        ! unshare --mount --propagation private -- \
            chroot "$root" /debootstrap/debootstrap --second-stage >>"$log" 2>&1; then
        tail -20 "$log" >&2
        fail "debootstrap could not make a Debian testing root for $arch from $mirror (log: $log)"
    fi
    log=$state/packages.log
    if ! { in_root "$root" apt-get "${apt_options[@]}" update -qq &&
        in_root "$root" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install \
            -y -qq python3 python3-dev g++ make cmake ninja-build locales &&
        in_root "$root" apt-get clean &&
        in_root "$root" python3 -c 'import _testcapi, venv'; } >"$log" 2>&1; then
        tail -40 "$log" >&2
        fail "the $arch root's packages could not be installed (log: $log)"
    fi
    in_root "$root" python3 -c 'import platform; print(platform.python_version())' >"$marker.new"
    sed -i "1i $recipe" "$marker.new"
    mv "$marker.new" "$marker"
}
recipe=$(declare -f make_root | sha256sum | cut -c1-16)
[ -f "$marker" ] && [ "$(head -1 "$marker")" = "$recipe" ] || make_root
version=$(sed -n 2p "$marker")
echo "Debian testing root for $arch: $root ($(du -sh --one-file-system "$root" | cut -f1)), CPython $version"
fill_wheelhouse "$wheelhouse" --platform "manylinux_2_17_$qemu_arch" pip -- "${version%.*}"

in_root "$root" env PIP_NO_INDEX=1 PIP_FIND_LINKS="$wheelhouse" PIP_DISABLE_PIP_VERSION_CHECK=1 \
    KAVRI_BUILD_ROOT="$state/work" KAVRI_MEASURE_STACKS="${KAVRI_MEASURE_STACKS:-}" \
    bash "$repo/scripts/in-emulated.sh" "$@"
