#!/usr/bin/env bash
# Installs what the native build needs, builds the plug-in and taskview, and runs taskview on its
# built-in demo target (a Cortex-M4F FreeRTOS kernel with a dozen tasks). Arguments are passed on
# to taskview, e.g. ./scripts/demo.sh --json
# Standard output carries only taskview's output: the package check and the build report on
# standard error, so that ./scripts/demo.sh --json | python3 -m json.tool works.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ ! -f Tools/taskview/CMakeLists.txt ]]; then
    echo "demo: taskview (Tools/taskview) is not part of this checkout yet" >&2
    exit 1
fi

if [[ ${FR_SKIP_INSTALL:-0} != 1 ]]; then
    "$root/scripts/install-deps.sh" --demo >&2
fi
cmake --preset default >/dev/null
cmake --build --preset default --target taskview freertos_plugin >&2
exec build/Tools/taskview/taskview "$@"
