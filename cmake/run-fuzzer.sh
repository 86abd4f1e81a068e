#!/usr/bin/env bash
# Runs one libFuzzer fuzzer for the test suite.
#   run-fuzzer.sh replay FUZZER CORPUS ARTIFACTS   every corpus input once
#   run-fuzzer.sh fuzz   FUZZER CORPUS ARTIFACTS   fuzz for FR_FUZZ_SECONDS seconds (default 20)
set -euo pipefail

mode=$1 fuzzer=$2 corpus=${3:-} artifacts=$4
mkdir -p "$artifacts"
common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$artifacts/" -print_final_stats=1)

case $mode in
replay)
    if [[ -z $corpus || ! -d $corpus ]] || [[ -z $(ls -A "$corpus") ]]; then
        # Every fuzzer has its seed corpus: under CI (CI set) one without it fails.
        if [[ -n ${CI+set} ]]; then
            echo "FAIL: no corpus for $(basename "$fuzzer") (CI is set)" >&2
            exit 1
        fi
        echo "no corpus for $(basename "$fuzzer"): running the empty input only"
        exec "$fuzzer" "${common[@]}" -runs=1
    fi
    echo "replaying $(find "$corpus" -type f | wc -l) inputs of $corpus"
    exec "$fuzzer" "${common[@]}" -runs=0 "$corpus"
    ;;
fuzz)
    seconds=${FR_FUZZ_SECONDS:-20}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    if [[ -n $corpus && -d $corpus ]]; then
        cp -r "$corpus"/. "$work"/
    fi
    echo "fuzzing $(basename "$fuzzer") for ${seconds}s"
    "$fuzzer" "${common[@]}" -max_total_time="$seconds" "$work"
    ;;
*)
    echo "run-fuzzer.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac
