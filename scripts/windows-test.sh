#!/usr/bin/env bash
# The Windows core: builds its libraries (cached, scripts/windows-deps.sh), cross-
# builds the core and its Windows suites into build-windows/ with MinGW-w64, and
# runs them under Wine (CTest label "windows"), each suite printing its counts.
# Extra arguments go to ctest.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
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
log=$(mktemp)
(cd build-windows && ctest -L windows --output-on-failure --timeout 600 "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
t3=$(date +%s)
echo "windows: suites under Wine"
grep -E '^windows suite ' "$log" | sed 's/^/  /'
echo "windows: libraries $((t1 - t0)) s, build $((t2 - t1)) s, tests $((t3 - t2)) s"
rm -f "$log"
exit "$rc"
