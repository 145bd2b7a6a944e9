#!/bin/sh
# Runs a Windows test program under Wine for ctest:
#   wine_host.sh WINE PROGRAM [ARGUMENT...]
# Wine may fail to start a process while many start at once: it ends with
# a failure before the program has printed a byte (seen once in CI, where
# the same test then passed on every try here). Such a start is tried again,
# up to three times, and said on standard error. A program that has printed
# anything, or that ended with 0, is never run again: a test that fails is
# not retried.
wine=$1
shift
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
tries=""
attempt=1
while :; do
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 3 ]; then
    break
  fi
  tries="${tries}wine_host.sh: $wine ended with $status before $1 printed anything (start $attempt of 3)
"
  attempt=$((attempt + 1))
done
cat "$out"
printf '%s' "$tries" >&2
cat "$err" >&2
exit "$status"
