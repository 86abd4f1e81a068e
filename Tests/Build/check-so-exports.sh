#!/usr/bin/env bash
# The Linux plug-in library exports exactly the four PLUGIN_ functions and nothing else.
#   check-so-exports.sh LIBRARY [NM]
set -euo pipefail
library=$1 nm=${2:-nm}
expected=$'PLUGIN_GetAPI\nPLUGIN_GetName\nPLUGIN_GetVersion\nPLUGIN_SetAPI'

symbols=$("$nm" -D --defined-only "$library")
echo "$symbols"
# Every defined dynamic symbol is one of ours, and each of ours is a function (type T).
names=$(awk '{print $NF}' <<<"$symbols" | sort)
if [[ $names != "$expected" ]]; then
    echo "FAIL: $library must export exactly the four PLUGIN_ symbols; got:" >&2
    echo "$names" >&2
    exit 1
fi
if awk '$(NF-1) != "T" {bad=1} END {exit !bad}' <<<"$symbols"; then
    echo "FAIL: every export must be a function in the text section" >&2
    exit 1
fi
echo "ok: exactly the four PLUGIN_ exports"
