#!/usr/bin/env bash
# Runs a Windows program under wine, quietly, in a private prefix that is made on first use.
#   wine-run.sh PROGRAM.exe [ARGS...]
# WINEPREFIX may be set by the caller; by default it lives in the temporary directory.
set -euo pipefail

export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-${TMPDIR:-/tmp}/fr-wine-$(id -u)}
# No Mono or Gecko installers: the programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY

if ! command -v wine >/dev/null; then
    echo "wine-run.sh: wine is not installed" >&2
    exit 127
fi

# Several tests may start at once: the first one makes the prefix, the others wait for it.
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock 9
        if [[ ! -f $WINEPREFIX/system.reg ]]; then
            wineboot --init >/dev/null 2>&1 || true
            wineserver --wait || true
        fi
    ) 9>"$WINEPREFIX.lock"
fi

exec wine "$@"
