#!/usr/bin/env bash
# Runs the reliability checks and writes their figures into docs/RELIABILITY.md, between the
# lines "<!-- figures:begin -->" and "<!-- figures:end -->".
#
#   Tests/Reliability/update-reliability-doc.sh [BUILD_DIR...]
#
# BUILD_DIR (default build-asan, else build): builds with tests, e.g. build-asan build-tsan
# build-win32; in each, the tests labelled "reliability" or "concurrency" run (the latter takes in
# the task table's overlapping-refresh tests too), and each check prints a
# "RELIABILITY <check>: <figures>" line.
# FR_FUZZ_BUILD (default build-fuzz, when it exists): a build of the fuzz preset; the plug-in
# fuzzer then runs for FR_FUZZ_SECONDS seconds (default 60) from a copy of its corpus.
# FR_SOAK_CYCLES, FR_STRESS_ROUNDS and the other knobs of the checks pass through.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
builds=("$@")
if ((${#builds[@]} == 0)); then
    builds=("$root/build-asan")
    [[ -d ${builds[0]} ]] || builds=("$root/build")
fi
fuzz_build=${FR_FUZZ_BUILD:-$root/build-fuzz}
doc=$root/docs/RELIABILITY.md
report=$(mktemp)
trap 'rm -f "$report"' EXIT

export FR_RELIABILITY_REPORT=$report
names=()
for build in "${builds[@]}"; do
    ctest --test-dir "$build" -L "reliability|concurrency" --output-on-failure -j "${FR_JOBS:-$(nproc)}"
    names+=("\`$(basename "$build")\`")
done

corpus=$root/Fuzz/Plugin/corpus
echo "RELIABILITY plug-in fuzzer corpus: inputs=$(find "$corpus" -type f | wc -l) (replayed in every build)" >>"$report"
fuzzer=$fuzz_build/Fuzz/Plugin/fr_plugin_fuzzer
if [[ -x $fuzzer ]]; then
    seconds=${FR_FUZZ_SECONDS:-60}
    work=$(mktemp -d)
    cp -r "$corpus"/. "$work"/
    log=$work.log
    status=0
    "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work-" "$work" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    added=$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)
    result="no fault"
    ((status == 0)) || result="FAULT FOUND (exit $status, see $log)"
    echo "RELIABILITY plug-in fuzzer: seconds=$seconds inputs tried=${runs:-?} new coverage units=${added:-?} result: $result" >>"$report"
    rm -rf "$work"
    ((status == 0)) && rm -f "$log"
fi

{
    [[ -x $fuzzer ]] && names+=("\`$(basename "$fuzz_build")\`")
    echo "Last run: $(date -u '+%Y-%m-%d %H:%M UTC'), builds ${names[*]}."
    echo
    echo '```'
    sort -u "$report"
    echo '```'
} >"$report.block"

awk -v block="$report.block" '
    /<!-- figures:begin -->/ { print; while ((getline line < block) > 0) print line; skip = 1; next }
    /<!-- figures:end -->/ { skip = 0 }
    !skip { print }
' "$doc" >"$doc.new"
mv "$doc.new" "$doc"
rm -f "$report.block"
echo "updated $doc"
