#!/usr/bin/env bash
# Runs one Windows test program under Wine and prints its suite's counts:
#   run-wine.sh PROGRAM.exe [gtest arguments]
# (VEYRA_SUITE_NAME names the suite in that line when one program runs as several.)
# The Wine prefix lives in the build folder (wineprefix/ beside the tests); the
# first run creates it. No display, no debug output, no install dialogs.
set -uo pipefail
exe=$1
shift
build=$(cd "$(dirname "$exe")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done && pwd)
wine=${VEYRA_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
if [ -z "$wine" ]; then
  echo "run-wine: no wine64 (install it with scripts/setup.sh)" >&2
  exit 1
fi
# VEYRA_WINE_PREFIX_NAME picks another prefix: a wineserver creates the programs'
# sockets in its own network namespace, so a run inside another namespace needs a
# server (and so a prefix) of its own.
export WINEPREFIX=$build/${VEYRA_WINE_PREFIX_NAME:-wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64 GTEST_COLOR=no
unset DISPLAY WAYLAND_DISPLAY

# One prefix per build folder, made once: several suites may start at the same time.
(
  flock -w 600 9 || { echo "run-wine: prefix lock timed out" >&2; exit 1; }
  if [ ! -f "$WINEPREFIX/.ready" ]; then
    start=$(date +%s)
    rm -rf "$WINEPREFIX"
    timeout 600 "$wine" wineboot --init >/dev/null 2>&1 || { echo "run-wine: wineboot failed" >&2; exit 1; }
    timeout 120 "${wine%/*}/wineserver" -w 2>/dev/null || true
    touch "$WINEPREFIX/.ready"
    echo "run-wine: made the Wine prefix in $(($(date +%s) - start)) s"
  fi
) 9>"$WINEPREFIX.lock" || exit 1

name=${VEYRA_SUITE_NAME:-$(basename "$exe" .exe)}
log=$(mktemp)
"$wine" "$exe" "$@" 2>&1 | tr -d '\r' | tee "$log"
rc=${PIPESTATUS[0]}
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n 1)
failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$log" | tail -n 1)
skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$log" | tail -n 1)
rm -f "$log"
echo "windows suite $name: ${passed:-0} passed, ${failed:-0} failed, ${skipped:-0} skipped (wine exit $rc)"
exit "$rc"
