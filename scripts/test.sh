#!/usr/bin/env bash
# The test run, as jobs (docs/contributing.md says what each checks, needs
# and takes):
#
#   bash scripts/test.sh [PYTEST_ARGS...]              the quick check
#   bash scripts/test.sh --all [PYTEST_ARGS...]        every job (CI runs this)
#   bash scripts/test.sh --only JOB... [-- PYTEST_ARGS...]
#   bash scripts/test.sh --list
#
# The quick check builds and repairs the wheel, runs the suite against it on
# one CPython and checks the type stub: no root, no apt, no Debian root.
# --only runs the jobs named and those they need. The jobs run side by side,
# as many at a time as there are processors; a job starts once the jobs it
# needs have passed, the one that heads the longest chain first. Every job
# runs even after another failed (those that need a failed one are not run);
# each writes its output to build/jobs/JOB.log, a failed job's log is shown
# when it ends, and a table of every job, its result and time closes the
# run, which fails if any job failed. pytest's arguments go to every run of
# the suite.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# The pool waits for whichever job ends first and learns which (wait -n -p).
if [ "${BASH_VERSINFO[0]}" -lt 5 ] || { [ "${BASH_VERSINFO[0]}" -eq 5 ] && [ "${BASH_VERSINFO[1]}" -lt 1 ]; }; then
    echo "error: scripts/test.sh needs bash 5.1 or later, this is $BASH_VERSION" >&2
    exit 1
fi

mode=quick
selected=()
while [ "$#" -gt 0 ]; do
    case $1 in
        --all) mode=all ;;
        --list) mode=list ;;
        --only)
            mode=only
            while [ "$#" -gt 1 ] && [[ $2 != -* ]]; do
                selected+=("$2")
                shift
            done
            ;;
        --) shift; break ;;
        *) break ;;
    esac
    shift
done
pytest_args=("$@")

# job NAME "NEEDS" COMMAND...: declared in the order the jobs start in when
# ready, the head of the longest chain first (by the times the closing
# table of a run gives).
names=()
declare -A needs command
job() {
    local name=$1
    names+=("$name")
    needs[$name]=$2
    shift 2
    command[$name]=$(printf '%q ' "$@")
}

scripts=$repo/scripts
mapfile -t pythons < <(wheel_pythons)
if [ "${#pythons[@]}" -eq 0 ]; then
    echo "error: no CPython 3.12 or later found" >&2
    exit 1
fi
first_minor=$(python_minor "${pythons[0]}")

job emulated-arm64 "" bash "$scripts/test-emulated.sh" arm64 "${pytest_args[@]}"
job emulated-s390x "" bash "$scripts/test-emulated.sh" s390x "${pytest_args[@]}"
job testing-root "" bash "$scripts/test-debian-testing.sh" root
job wheel "" bash "$scripts/test-wheel.sh" build
job testing-sanitizers testing-root \
    bash "$scripts/test-debian-testing.sh" sanitizers "${pytest_args[@]}"
job testing-suite "testing-root wheel" \
    bash "$scripts/test-debian-testing.sh" suite "${pytest_args[@]}"
job abi3t testing-root bash "$scripts/test-debian-testing.sh" abi3t "${pytest_args[@]}"
job abi3t-host-package testing-root bash "$scripts/test-debian-testing.sh" abi3t-host-package
job testing-valgrind testing-root bash "$scripts/test-debian-testing.sh" valgrind
job testing-compilers testing-root bash "$scripts/test-debian-testing.sh" compilers
for python in "${pythons[@]}"; do
    job "sanitizers-$(python_minor "$python")" "" \
        env KAVRI_PYTHON="$python" bash "$scripts/test-sanitizers.sh" "${pytest_args[@]}"
done
job release wheel bash "$scripts/test-release.sh" "${pytest_args[@]}"
for python in "${pythons[@]}"; do
    job "suite-$(python_minor "$python")" wheel \
        bash "$scripts/test-wheel.sh" suite "$python" "${pytest_args[@]}"
done
for python in "${pythons[@]}"; do
    job "valgrind-$(python_minor "$python")" "" \
        env KAVRI_PYTHON="$python" bash "$scripts/test-valgrind.sh"
done
# The instruction counts against docs/performance-figures.md, within the
# tolerance that page states (benchmarks/figures.py). After wheel: both
# build in the same directory.
job instructions wheel bash "$repo/benchmarks/run.sh" --check
job stubs wheel bash "$scripts/test-wheel.sh" stubs
job abi3audit wheel bash "$scripts/test-wheel.sh" abi3audit
job host-package "" bash "$scripts/test-host-package.sh"
job windows "" bash "$scripts/test-windows-build.sh"
job windows-abi3t testing-root env KAVRI_ABI3T=1 bash "$scripts/test-windows-build.sh"

# The locale sources a test makes a non-UTF-8 locale from (it skips without
# them); --all may install Debian's packages.
if [ "$mode" = all ]; then
    ensure_debian_package /usr/share/i18n/locales/fr_FR locales
fi

if [ "$mode" = list ]; then
    printf '%-20s %-26s %s\n' job needs command
    for name in "${names[@]}"; do
        printf '%-20s %-26s %s\n' "$name" "${needs[$name]:--}" "${command[$name]//"$repo/"/}"
    done
    exit 0
fi

# What runs: every job, the quick three, or the jobs named and all they need.
declare -A state
want() {
    local name=$1 need
    [ -n "${command[$name]+set}" ] || {
        echo "error: no job $name (bash scripts/test.sh --list)" >&2
        exit 2
    }
    state[$name]=waiting
    for need in ${needs[$name]}; do want "$need"; done
}
case $mode in
    all) for name in "${names[@]}"; do want "$name"; done ;;
    quick) for name in wheel "suite-$first_minor" stubs; do want "$name"; done ;;
    only)
        [ "${#selected[@]}" -gt 0 ] || { echo "error: --only needs job names" >&2; exit 2; }
        for name in "${selected[@]}"; do want "$name"; done
        ;;
esac

logs=$build_root/jobs
rm -rf "$logs"
mkdir -p "$logs"
slots=$(nproc 2>/dev/null || echo 2)
declare -A job_of started took
running=0
run_start=$SECONDS

# Each job in a process group of its own, so that an interrupt ends all of
# it, and the trap of every script in it runs.
set -m
stop() {
    local pid
    trap - INT TERM
    for pid in "${!job_of[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    wait
    echo "interrupted; the logs are in $logs" >&2
    exit 130
}
trap stop INT TERM

minutes() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

start_ready() {
    local name need ready
    for name in "${names[@]}"; do
        [ "$running" -lt "$slots" ] || return 0
        [ "${state[$name]:-}" = waiting ] || continue
        ready=yes
        for need in ${needs[$name]}; do
            case ${state[$need]} in
                passed) ;;
                failed | "not run") state[$name]="not run"; ready=no; break ;;
                *) ready=no ;;
            esac
        done
        [ "$ready" = yes ] || continue
        (cd "$repo" && eval "exec ${command[$name]}") </dev/null >"$logs/$name.log" 2>&1 &
        job_of[$!]=$name
        started[$name]=$SECONDS
        state[$name]=running
        running=$((running + 1))
        echo "started  $name"
    done
}

# A "not run" job may make others not run: start_ready until nothing changes.
while :; do
    start_ready
    start_ready
    [ "$running" -gt 0 ] || break
    status=0
    wait -n -p done_pid "${!job_of[@]}" || status=$?
    name=${job_of[$done_pid]}
    unset "job_of[$done_pid]"
    running=$((running - 1))
    took[$name]=$((SECONDS - started[$name]))
    if [ "$status" -eq 0 ]; then
        state[$name]=passed
        echo "passed   $name ($(minutes "${took[$name]}"))"
    else
        state[$name]=failed
        echo "failed   $name ($(minutes "${took[$name]}"), exit $status); its log, $logs/$name.log:"
        sed 's/^/    /' "$logs/$name.log"
    fi
done

# What the table shows of a log: a passed job's last line (pytest's counts,
# for a suite); a failed job's pytest counts if it names failures or errors,
# else its first line that reports an error, else its last line.
summary_line() {
    awk -v failed="$2" '
        NF { last = $0 }
        failed && /^=+ .*[0-9]+ (failed|errors?)[ ,].* in [0-9.]+s/ { counts = $0 }
        failed && first == "" &&
            /^[[:space:]]*(error|ERROR|FAILED|CMake Error|[[:alnum:]_.]*(Error|Exception):)|: (fatal )?error:/ {
            first = $0
        }
        END { print counts != "" ? counts : first != "" ? first : last }' "$1" |
        sed 's/^[[:space:]]*//; s/^=* *//; s/ *=*$//' | cut -c1-70
}

# The table: every job that was to run, in the order declared.
passed=0 failed=0 not_run=0
echo
printf '%-20s %-8s %6s  %s\n' job result time "its last line, or what failed"
for name in "${names[@]}"; do
    [ -n "${state[$name]:-}" ] || continue
    case ${state[$name]} in
        passed) passed=$((passed + 1)) ;;
        failed) failed=$((failed + 1)) ;;
        *) not_run=$((not_run + 1)) ;;
    esac
    last=
    [ ! -s "$logs/$name.log" ] ||
        last=$(summary_line "$logs/$name.log" "$([ "${state[$name]}" != failed ] || echo 1)")
    printf '%-20s %-8s %6s  %s\n' "$name" "${state[$name]}" \
        "$([ -z "${took[$name]:-}" ] || minutes "${took[$name]}")" "$last"
done
echo "$(minutes $((SECONDS - run_start))) in all, on $slots processors; logs in $logs"
echo "jobs: $passed passed, $failed failed, $not_run skipped"
[ "$failed" -eq 0 ] && [ "$not_run" -eq 0 ]
