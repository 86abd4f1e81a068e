#!/usr/bin/env bash
# Runs the Linux taskview and the Windows taskview.exe (under wine) on the built-in demo, on
# every saved target under the fixtures directory and on a live target (--gdb against the fake GDB
# server of the tests, serving the first fixture), as a table and as JSON, and checks that the two
# print the same bytes on standard output, and that both succeed. (Error messages on
# standard error name each system's own paths, so they are shown, not compared.)
#   compare-taskview.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR [FIXTURES_DIR]]]
# Defaults: build, build-win32, ../shared/fixtures (beside the repository).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
linux=${1:-$root/build}/Tools/taskview/taskview
windows=${2:-$root/build-win32}/Tools/taskview/taskview.exe
fixtures=${3:-$root/../shared/fixtures}

for program in "$linux" "$windows"; do
    if [[ ! -x $program && ! -f $program ]]; then
        echo "FAIL: $program is not built" >&2
        exit 1
    fi
done

targets=("")
if [[ -d $fixtures ]]; then
    while IFS= read -r json; do
        targets+=("$(dirname "$json")")
    done < <(find "$fixtures" -mindepth 2 -maxdepth 2 -name target.json | sort)
else
    echo "note: no fixtures at $fixtures; comparing the demo only"
fi

work=$(mktemp -d)
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT
status=0 compared=0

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

for target in "${targets[@]}"; do
    for format in table json; do
        args=()
        [[ -n $target ]] && args+=("$target")
        [[ $format == json ]] && args+=(--json)
        name=${target:+$(basename "$target")}
        compare "${name:-demo}.$format" "${args[@]}"
    done
done

# A live target: the fake server serves the first fixture's memory over the GDB remote protocol on
# a loopback port, one client at a time; the saved target gives both builds the symbols.
server=$(dirname "$linux")/../../Tests/Gdb/fr_fake_gdb_server
if [[ -x $server && ${#targets[@]} -gt 1 ]]; then
    live=${targets[1]}
    "$server" "$live" "$work/port" 300 &
    server_pid=$!
    for _ in $(seq 100); do
        [[ -s $work/port ]] && break
        sleep 0.1
    done
    if [[ -s $work/port ]]; then
        address=127.0.0.1:$(cat "$work/port")
        compare "live-$(basename "$live").table" --gdb "$address" "$live"
        compare "live-$(basename "$live").json" --gdb "$address" "$live" --json
    else
        echo "FAIL live: the fake GDB server did not start" >&2
        status=1
    fi
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
else
    echo "note: no fake GDB server at $server (or no fixture); no live comparison"
fi
echo "$compared comparisons, $([[ $status == 0 ]] && echo "all equal" || echo "some failed")"
exit $status
