#!/usr/bin/env bash
# Checks Windows binaries built with MinGW-w64:
#   - they import only DLLs that every Windows has, never a MinGW runtime DLL (libstdc++, libgcc,
#     libwinpthread are linked in statically);
#   - the plug-in DLL exports exactly the four PLUGIN_ functions under undecorated names (no
#     leading underscore, no @N suffix).
#   check-pe.sh OBJDUMP --dll FILE        imports and exports of the plug-in DLL
#   check-pe.sh OBJDUMP --programs DIR    imports of every .exe under DIR
set -euo pipefail
objdump=$1 mode=$2 target=$3
status=0

# Windows system DLLs: the kernel and C runtime that MinGW links against, and the API sets.
allowed='^(kernel32|msvcrt|user32|advapi32|ntdll|ws2_32|shell32|ole32|api-ms-win-.*)\.dll$'
runtime='^(libstdc\+\+|libgcc_s|libwinpthread|libssp|libgomp|libatomic)'

check_imports() {
    local file=$1 dump=$2 imports dll lower
    imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u)
    echo "imports of $(basename "$file"): $(echo $imports)"
    while read -r dll; do
        [[ -z $dll ]] && continue
        lower=${dll,,}
        if [[ $lower =~ $runtime ]]; then
            echo "FAIL: $(basename "$file") imports the MinGW runtime DLL $dll (link it statically)" >&2
            status=1
        elif [[ ! $lower =~ $allowed ]]; then
            echo "FAIL: $(basename "$file") imports $dll, which is not a Windows system DLL" >&2
            status=1
        fi
    done <<<"$imports"
}

check_exports() {
    local file=$1 dump=$2 names expected
    # The export name table: the lines after "[Ordinal/Name Pointer] Table" up to a blank line.
    names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {table=1; next}
                 table && NF == 0 {table=0}
                 table && /^[ \t]*\[ *[0-9]+\]/ {print $NF}' <<<"$dump" | sort)
    echo "exports of $(basename "$file"): $(echo $names)"
    expected=$'PLUGIN_GetAPI\nPLUGIN_GetName\nPLUGIN_GetVersion\nPLUGIN_SetAPI'
    if [[ $names != "$expected" ]]; then
        echo "FAIL: must export exactly PLUGIN_SetAPI, PLUGIN_GetAPI, PLUGIN_GetVersion, PLUGIN_GetName" >&2
        status=1
    fi
}

case $mode in
--dll)
    dump=$("$objdump" -p "$target")
    check_imports "$target" "$dump"
    check_exports "$target" "$dump"
    ;;
--programs)
    mapfile -t programs < <(find "$target" -name '*.exe' -type f -not -path '*/CMakeFiles/*' | sort)
    if ((${#programs[@]} == 0)); then
        echo "FAIL: no Windows programs under $target" >&2
        exit 1
    fi
    for program in "${programs[@]}"; do
        check_imports "$program" "$("$objdump" -p "$program")"
    done
    ;;
*)
    echo "check-pe.sh: unknown mode '$mode'" >&2
    exit 2
    ;;
esac

if ((status == 0)); then
    echo "ok"
fi
exit $status
