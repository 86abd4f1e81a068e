#!/usr/bin/env bash
# A tool that gives the plug-in the plain host links none of the reference host's call log and
# fault injection.
#   check-no-harness.sh PROGRAM [NM]
set -euo pipefail
program=$1 nm=${2:-nm}

symbols=$("$nm" -C "$program")
if ! grep -q 'refhost::PlainHost::' <<<"$symbols"; then
    echo "FAIL: $program has no refhost::PlainHost: is it the right program, with its symbols?" >&2
    exit 1
fi
if grep -E 'refhost::(ReferenceHost|HarnessState)' <<<"$symbols"; then
    echo "FAIL: $program links the reference host's log and fault injection (above)" >&2
    exit 1
fi
echo "ok: $program links the plain host only"
