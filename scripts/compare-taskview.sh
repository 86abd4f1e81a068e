#!/usr/bin/env bash
# Runs the Linux taskview and the Windows taskview.exe (under wine) on the built-in demo, on
# every saved target under the fixtures directory, on each fixture's firmware.elf with its
# memory images and on a live target (--gdb against the fake GDB server of the tests, serving the
# first fixture), as a table and as JSON, and checks that the two print the same bytes on standard
# output, and that both succeed. (Error messages on
# standard error name each system's own paths, so they are shown, not compared.)
#   compare-taskview.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR [FIXTURES_DIR...]]]
# Defaults: build, build-win32, and fixtures and fixtures-ports in the shared directory: FR_SHARED_DIR
# from the environment, else the Linux build's (its CMake cache), else CMake's own default: ../shared
# beside the repository (../../shared where that is missing). With CI set, a missing fixtures directory or fake GDB server fails the comparison
# instead of leaving its cases out.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux_build=${1:-$root/build}
linux=$linux_build/Tools/taskview/taskview
windows=${2:-$root/build-win32}/Tools/taskview/taskview.exe
if [[ $# -ge 3 ]]; then
    fixture_roots=("${@:3}")
else
    shared=${FR_SHARED_DIR:-}
    if [[ -z $shared && -f $linux_build/CMakeCache.txt ]]; then
        shared=$(sed -n 's/^FR_SHARED_DIR:[A-Z]*=//p' "$linux_build/CMakeCache.txt")
    fi
    if [[ -z $shared ]]; then
        shared=$root/../shared
        [[ -e $shared || ! -e $root/../../shared ]] || shared=$root/../../shared
    fi
    fixture_roots=("$shared/fixtures" "$shared/fixtures-ports")
fi

for program in "$linux" "$windows"; do
    if [[ ! -x $program && ! -f $program ]]; then
        echo "FAIL: $program is not built" >&2
        exit 1
    fi
done

status=0 compared=0

# What is missing leaves cases out: said, and under CI a failure.
missing() {
    if [[ -n ${CI+set} ]]; then
        echo "FAIL: $* (CI is set)" >&2
        status=1
    else
        echo "note: $*"
    fi
}

# Each run: its name and taskview's arguments, separated by tabs.
runs=(demo)
for fixtures in "${fixture_roots[@]}"; do
    if [[ ! -d $fixtures ]]; then
        missing "no fixtures at $fixtures"
        continue
    fi
    while IFS= read -r json; do
        dir=$(dirname "$json")
        runs+=("$(basename "$dir")"$'\t'"$dir")
        if [[ -f $dir/firmware.elf ]]; then
            # The memory images as target.json places them.
            memory=$(python3 -c 'import json, sys
for image in json.load(open(sys.argv[1]))["memory"]:
    print("--memory\t0x%X:%s/%s" % (image["addr"], sys.argv[2], image["file"]))' "$json" "$dir" | paste -sd $'\t')
            runs+=("$(basename "$dir")-elf"$'\t'"$dir/firmware.elf"$'\t'"$memory")
        fi
    done < <(find "$fixtures" -mindepth 2 -maxdepth 2 -name target.json | sort)
done

work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

# Runs both builds with the arguments and compares what they print; NAME names the case.
compare() {
    local name=$1
    shift
    local linux_status=0 windows_status=0
    NO_COLOR=1 "$linux" "$@" >"$work/$name.linux" 2>"$work/$name.linux.err" || linux_status=$?
    NO_COLOR=1 "$root/cmake/wine-run.sh" "$windows" "$@" >"$work/$name.windows" \
        2>"$work/$name.windows.err" || windows_status=$?
    compared=$((compared + 1))
    if [[ $linux_status != "$windows_status" ]]; then
        echo "FAIL $name: exit status $linux_status on Linux, $windows_status on Windows" >&2
        head -5 "$work/$name.linux.err" "$work/$name.windows.err" >&2
        status=1
    elif [[ $linux_status != 0 ]]; then
        echo "FAIL $name: both exit with status $linux_status:" >&2
        head -3 "$work/$name.linux.err" "$work/$name.windows.err" >&2
        status=1
    elif ! cmp -s "$work/$name.linux" "$work/$name.windows"; then
        echo "FAIL $name: the outputs differ (Linux < > Windows):" >&2
        diff "$work/$name.linux" "$work/$name.windows" | head -20 >&2 || true
        status=1
    else
        echo "ok   $name ($(wc -c <"$work/$name.linux") bytes)"
    fi
}

for run in "${runs[@]}"; do
    IFS=$'\t' read -r -a parts <<<"$run"
    for format in table json; do
        args=("${parts[@]:1}")
        [[ $format == json ]] && args+=(--json)
        compare "${parts[0]}.$format" "${args[@]}"
    done
done

# A live target: the fake server serves the first fixture's memory over the GDB remote protocol on
# a loopback port, one client at a time; symbols come from its firmware.elf (else the saved target).
server=$(dirname "$linux")/../../Tests/Gdb/fr_fake_gdb_server
first=$(find "$fixtures" -mindepth 2 -maxdepth 2 -name target.json 2>/dev/null | sort | head -1)
if [[ -x $server && -n $first ]]; then
    live=$(dirname "$first")
    symbols=$live
    [[ -f $live/firmware.elf ]] && symbols=$live/firmware.elf
    "$server" "$live" "$work/port" 300 &
    server_pid=$!
    for _ in $(seq 100); do
        [[ -s $work/port ]] && break
        sleep 0.1
    done
    if [[ -s $work/port ]]; then
        address=127.0.0.1:$(cat "$work/port")
        compare "live-$(basename "$live").table" --gdb "$address" "$symbols"
        compare "live-$(basename "$live").json" --gdb "$address" "$symbols" --json
    else
        echo "FAIL live: the fake GDB server did not start" >&2
        status=1
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
else
    missing "no fake GDB server at $server (or no fixture); no live comparison"
fi
echo "$compared comparisons, $([[ $status == 0 ]] && echo "all equal" || echo "some failed")"
exit $status
