#!/usr/bin/env bash
# Installs what is missing, then builds and tests every configuration of the project:
#   default  native Linux: all unit tests, the tools' tests, the library checks
#   demo     the README's first command (scripts/demo.sh) on the default build
#   bench    the benchmarks of the default build, briefly
#   asan     all unit tests under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     the concurrency tests (label "concurrency") under ThreadSanitizer
#   m32      all unit tests as 32-bit Linux programs
#   win32    the Windows DLL and the Windows tests under wine, the DLL's export and import checks
#   compare  taskview on Linux and taskview.exe under wine print the same bytes (demo, fixtures)
#   fuzz     every fuzzer: its corpus replayed, then fuzzing for FR_FUZZ_SECONDS seconds
#
# Environment: FR_STAGES (default: all of the above, in that order), FR_JOBS (default: nproc),
# FR_FUZZ_SECONDS (default 5 per job, at least 10 and at most 30), FR_SKIP_INSTALL=1 to skip the
# package check. With CI set (.ci/run sets it) a test whose tool or fixture is missing fails
# instead of being skipped, and so does a stage that finds nothing to run.
# Every stage runs even when an earlier one fails; the exit status is 1 if any failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ ${FR_SKIP_INSTALL:-0} != 1 ]]; then
    "$root/scripts/install-deps.sh"
fi

jobs=${FR_JOBS:-$(nproc)}
stages=(${FR_STAGES:-default demo bench asan tsan m32 win32 compare fuzz})
# Fuzzing is bound by the processor: on a small machine the fuzzers queue for its cores, so each
# fuzzes for 5 seconds per parallel job, from 10 to 30 (30 from 6 jobs on); the corpus replay
# stays whole.
fuzz_seconds=$((jobs < 2 ? 10 : jobs > 6 ? 30 : jobs * 5))
export FR_FUZZ_SECONDS=${FR_FUZZ_SECONDS:-$fuzz_seconds}
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/fr-wine-$(id -u)}

declare -A result duration

banner() { printf '\n==== %s ====\n' "$*"; }

# configure and build one preset.
configure_and_build() {
    local preset=$1
    banner "$preset: configure"
    cmake --preset "$preset" || { echo "FAILED: configuring $preset" >&2; return 1; }
    banner "$preset: build"
    cmake --build --preset "$preset" -j "$jobs" || { echo "FAILED: building $preset" >&2; return 1; }
}

# ctest of one preset; further arguments go to ctest.
run_tests() {
    local preset=$1
    shift
    banner "$preset: test"
    ctest --preset "$preset" -j "$jobs" "$@"
}

build_and_test() {
    configure_and_build "$1" && run_tests "$@"
}

# The benchmarks of the default build, each for a moment only: they must run, not measure.
run_benchmarks() {
    banner "bench: run"
    local dir=build/Bench
    if [[ ! -d $dir ]]; then
        echo "no benchmarks built (build/Bench is missing)"
        [[ -z ${CI+set} ]]
        return
    fi
    local status=0 found=0 bench
    # Target programs the benchmarks read (ARM ELF files, cores) are executable too; they are data.
    while IFS= read -r bench; do
        found=1
        echo "-- $bench"
        "$bench" --benchmark_min_time=0.01 || { echo "FAILED: $bench" >&2; status=1; }
    done < <(find "$dir" -type f -executable -not -path '*/CMakeFiles/*' -not -name '*.elf' \
        -not -name '*.core' | sort)
    if ((!found)); then
        echo "no benchmark programs in $dir"
        [[ -z ${CI+set} ]] || status=1
    fi
    return $status
}

run_stage() {
    case $1 in
    default | asan | tsan | m32) build_and_test "$1" ;;
    win32)
        configure_and_build win32 || return 1
        # One wineserver for all test programs instead of one per program, started (and the
        # prefix made) before the tests, whose discovery runs each program with a short timeout.
        "$root/cmake/wine-run.sh" --version >/dev/null 2>&1 || true
        wineserver -p || true
        "$root/cmake/wine-run.sh" build-win32/Tools/winhost/winhost.exe --help >/dev/null 2>&1 || true
        local status=0
        run_tests win32 || status=$?
        wineserver -k || true
        return $status
        ;;
    compare)
        if [[ ! -f Tools/taskview/CMakeLists.txt ]]; then
            echo "compare: no Tools/taskview in this checkout; skipped"
            return 0
        fi
        banner "compare: taskview on Linux and on Windows"
        "$root/scripts/compare-taskview.sh" "$root/build" "$root/build-win32"
        ;;
    demo)
        if [[ ! -f Tools/taskview/CMakeLists.txt ]]; then
            echo "demo: no Tools/taskview in this checkout; skipped"
            return 0
        fi
        banner "demo: scripts/demo.sh"
        FR_SKIP_INSTALL=1 "$root/scripts/demo.sh"
        ;;
    fuzz) build_and_test fuzz ;;
    bench)
        if [[ ! -f build/CMakeCache.txt ]]; then
            build_and_test default || return 1
        fi
        run_benchmarks
        ;;
    *)
        echo "unknown stage '$1' (stages: default demo bench asan tsan m32 win32 compare fuzz)" >&2
        return 2
        ;;
    esac
}

failed=0
for stage in "${stages[@]}"; do
    start=$SECONDS
    if run_stage "$stage"; then
        result[$stage]=passed
    else
        result[$stage]=FAILED
        failed=1
    fi
    duration[$stage]=$((SECONDS - start))
done

banner "summary"
# The closing line: every stage's result and time, then the whole run's time.
line=""
for stage in "${stages[@]}"; do
    line+="$stage ${result[$stage]} ${duration[$stage]}s, "
done
printf '%stotal %ss\n' "$line" "$SECONDS"
exit $failed
