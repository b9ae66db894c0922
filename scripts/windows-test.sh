#!/usr/bin/env bash
# The Windows core: builds its libraries (cached, scripts/windows-deps.sh), cross-
# builds the core and its Windows suites into build-windows/ with MinGW-w64, and
# runs them under Wine (CTest label "windows"), each suite printing its counts.
#   windows-test.sh [--build-only | --tests-only] [ctest arguments]
# scripts/test.sh builds with --build-only in the background while the Linux tests
# run, then runs the suites with --tests-only (the build being already done).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
mode=all
case "${1:-}" in
  --build-only) mode=build; shift ;;
  --tests-only) mode=tests; shift ;;
esac
t0=$(date +%s) t1=$t0 t2=$t0
if [ "$mode" != tests ]; then
  bash scripts/setup.sh --windows || exit 1
  t0=$(date +%s)
  deps=$(bash scripts/windows-deps.sh | tail -n 1) || { echo "windows: dependency build failed" >&2; exit 1; }
  t1=$(date +%s)
  export VEYRA_WINDOWS_DEPS=$deps
  if [ ! -f build-windows/build.ninja ] || ! grep -qF "VEYRA_WINDOWS_DEPS:PATH=$deps" build-windows/CMakeCache.txt; then
    rm -rf build-windows/CMakeCache.txt build-windows/CMakeFiles
    cmake --preset windows-mingw >/dev/null || { echo "windows: configure failed" >&2; exit 1; }
  fi
  cmake --build build-windows -j "$(nproc)" || { echo "windows: build failed" >&2; exit 1; }
  t2=$(date +%s)
fi
if [ "$mode" = build ]; then
  echo "windows: libraries $((t1 - t0)) s, build $((t2 - t1)) s"
  exit 0
fi
log=$(mktemp)
(cd build-windows && ctest -L windows --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
t3=$(date +%s)
# CTest shows a passing suite's output only in its own log.
echo "windows: suites under Wine"
grep -hE '^windows suite ' build-windows/Testing/Temporary/LastTest*.log 2>/dev/null | sed 's/^/  /'
if [ "$mode" = tests ]; then
  echo "windows: tests $((t3 - t2)) s"
else
  echo "windows: libraries $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
fi
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  echo "windows: $((BASH_REMATCH[2] - BASH_REMATCH[1])) passed, ${BASH_REMATCH[1]} failed"
fi
rm -f "$log"
exit "$rc"
