#!/usr/bin/env bash
# Builds the core and its suites under a sanitizer and runs them:
#   scripts/sanitize.sh asan|tsan [unit|device|all] [ctest arguments...]
# asan: AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (build-asan);
# tsan: ThreadSanitizer (build-tsan). "unit" (the default) runs the suites that need
# no simulated tablet; "device" the ones against simulated tablets (root, like the
# normal device suites; not beside another run of them, the tablets' names are the
# tests' own); "all" both. The Qt window, the page and whole-program tests are not
# built here (see the presets). Prints one closing line "<san> <which>: N passed, M
# failed"; exit status 1 when a test failed or the build did.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
san=${1:-}
which=${2:-unit}
case "$san" in asan | tsan) ;; *) echo "usage: $0 asan|tsan [unit|device|all] [ctest args]" >&2; exit 2 ;; esac
shift 2 2>/dev/null || shift $#
build=build-$san
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
mkdir -p "$build"
if [ ! -f "$build"/CMakeCache.txt ]; then
  cmake --preset "linux-$san" "${launcher[@]}" >"$build"/configure.log 2>&1 || {
    tail -n 40 "$build"/configure.log
    echo "$san $which: configure failed"
    exit 1
  }
fi
cmake --build "$build" >"$build"/build.log 2>&1 || {
  grep -E 'error|Error' "$build"/build.log | head -n 40
  echo "$san $which: build failed (log $build/build.log)"
  exit 1
}

# The simulator's own shell tests ("sim") hold none of our C++ code.
select=()
case "$which" in
  unit) select=(-LE 'sim|device') ;;
  device) select=(-L 'sim|device' -E '^sim$') ;;
  all) select=(-E '^sim$') ;;
  *) echo "usage: $0 asan|tsan [unit|device|all] [ctest args]" >&2; exit 2 ;;
esac
log=$build/ctest-$which.log
ctest --preset "linux-$san" --timeout 1200 "${select[@]}" "$@" >"$log" 2>&1
rc=$?
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  if [ "$rc" != 0 ]; then
    sed -n '/The following tests FAILED/,$p' "$log"
    grep -E 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:|SUMMARY: ' "$log" | sort | uniq -c | head -n 20
  fi
  echo "$san $which: $((BASH_REMATCH[2] - BASH_REMATCH[1])) passed, ${BASH_REMATCH[1]} failed (log $log)"
else
  tail -n 20 "$log"
  echo "$san $which: 0 passed, 1 failed (no summary; log $log)"
  rc=1
fi
[ "$rc" = 0 ]
