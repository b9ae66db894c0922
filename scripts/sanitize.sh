#!/usr/bin/env bash
# Builds the core and its suites under a sanitizer and runs them:
#   scripts/sanitize.sh [--build-only|--tests-only] asan|tsan|both [unit|device|all] [ctest arguments...]
# asan: AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer (build-asan);
# tsan: ThreadSanitizer (build-tsan); both: the two, ThreadSanitizer's tree building
# while AddressSanitizer's suites run. "unit" (the default) runs the suites that need
# no simulated tablet; "device" the ones against simulated tablets (root, like the
# normal device suites; not beside another run of them, the tablets' names are the
# tests' own); "all" both. The Qt window, the page and whole-program tests are not
# built here (see the presets). Prints one closing line "<san> <which>: N passed, M
# failed" per sanitizer; exit status 1 when a test failed or the build did.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
usage() {
  echo "usage: $0 [--build-only|--tests-only] asan|tsan|both [unit|device|all] [ctest args]" >&2
  exit 2
}
step=all
case "${1:-}" in --build-only) step=build; shift ;; --tests-only) step=tests; shift ;; esac
san=${1:-}
which=${2:-unit}
case "$san" in asan | tsan | both) ;; *) usage ;; esac
case "$which" in unit | device | all) ;; *) usage ;; esac
shift 2 2>/dev/null || shift $#

if [ "$san" = both ]; then
  # The unit suites mostly wait (on loopback servers and timeouts): the second
  # tree builds meanwhile. Tablets' suites never run beside each other. The
  # closing lines come in a fixed order, asan first.
  alog=$(mktemp) tlog=$(mktemp)
  arc=0 apid=
  if [ "$step" != tests ]; then
    bash scripts/sanitize.sh --build-only asan "$which" >"$alog" 2>&1 || arc=1
  fi
  if [ "$arc" = 0 ] && [ "$step" != build ]; then
    bash scripts/sanitize.sh --tests-only asan "$which" "$@" >>"$alog" 2>&1 &
    apid=$!
    if [ "$which" != unit ]; then wait "$apid"; arc=$? apid=; fi
  fi
  opts=()
  [ "$step" = all ] || opts=("--$step-only")
  bash scripts/sanitize.sh "${opts[@]}" tsan "$which" "$@" >"$tlog" 2>&1
  trc=$?
  if [ -n "$apid" ]; then wait "$apid"; arc=$?; fi
  cat "$alog" "$tlog"
  rm -f "$alog" "$tlog"
  [ "$arc" = 0 ] && [ "$trc" = 0 ]
  exit
fi

build=build-$san
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
target=()
# Only the unit suites' programs: the tablets' suites, the tools and the
# benchmarks are not run here.
[ "$which" = unit ] && target=(--target veyra_unit_tests)
if [ "$step" != tests ]; then
  t0=$(date +%s)
  mkdir -p "$build"
  # Configured every time (quick when nothing changed), so that a tree made before a
  # change of the presets takes the new flags.
  cmake --preset "linux-$san" "${launcher[@]}" >"$build"/configure.log 2>&1 || {
    tail -n 40 "$build"/configure.log
    echo "$san $which: configure failed"
    exit 1
  }
  cmake --build "$build" "${target[@]}" >"$build"/build.log 2>&1 || {
    grep -E 'error|Error' "$build"/build.log | head -n 40
    echo "$san $which: build failed (log $build/build.log)"
    exit 1
  }
  echo "$san $which: built in $(($(date +%s) - t0)) s"
  [ "$step" = build ] && exit 0
fi

# What runs: never the simulator's own shell tests ("sim"), the device scripts'
# lint runs (none of our C++ code in them), nor what the presets leave out (the
# Qt window, the page, the packages, the command line's script tests, the fuzz
# targets). The selection is made here and the presets give only the sanitizers'
# options: CTest excludes a test only when it matches every exclude regex given,
# the preset's and the command line's, so the two cannot be combined. The unit
# suites run side by side like the plain ones (they wait on loopback servers and
# timeouts, not on the CPU); the device suites one at a time, as their tablets
# take the CPU. A program this tree did not build (a device suite after a unit
# build) appears to CTest as NAME_NOT_BUILT and is left out.
out='e2e|page|fuzz|packaging|cli'
skip='^sim$|_NOT_BUILT$|_shellcheck'
case "$which" in
  unit)
    # shellcheck source=scripts/test-jobs.sh
    . scripts/test-jobs.sh
    select=(-LE "sim|device|$out" -j "$(test_jobs)")
    ;;
  device) select=(-L 'sim|device' -LE "$out") ;;
  all) select=(-LE "$out") ;;
esac
# The preset's environment (the sanitizers' options), its source folder filled in.
# shellcheck disable=SC2016  # Python's text, not the shell's
mapfile -t presetenv < <(python3 -c '
import json, sys
presets = json.load(open("CMakePresets.json"))
test = next(p for p in presets["testPresets"] if p["name"] == sys.argv[1])
for k, v in test.get("environment", {}).items():
    print(k + "=" + v.replace("${sourceDir}", sys.argv[2]))' "linux-$san" "$PWD")
log=$build/ctest-$which.log
t0=$(date +%s)
env "${presetenv[@]}" ctest --test-dir "$build" --output-on-failure --timeout 1200 -E "$skip" "${select[@]}" "$@" \
  >"$log" 2>&1
rc=$?
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  if [ "$rc" != 0 ]; then
    sed -n '/The following tests FAILED/,$p' "$log"
    grep -E 'ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:|SUMMARY: ' "$log" | sort | uniq -c | head -n 20
  fi
  echo "$san $which: $((BASH_REMATCH[2] - BASH_REMATCH[1])) passed, ${BASH_REMATCH[1]} failed (in $(($(date +%s) - t0)) s; log $log)"
else
  tail -n 20 "$log"
  echo "$san $which: 0 passed, 1 failed (no summary; log $log)"
  rc=1
fi
[ "$rc" = 0 ]
