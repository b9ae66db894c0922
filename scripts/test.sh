#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test: C++ unit and device tests, the
# simulated tablet's own tests, the page in Chromium, the whole program under Xvfb,
# and the Windows core under Wine. Device tests need root (they start simulated
# tablets in namespaces). Arguments go to the Linux ctest; VEYRA_WINDOWS=0 leaves
# the Windows part out, VEYRA_FUZZ_SECONDS=0 the fuzz targets, VEYRA_SANITIZE=0 the
# unit suites under the sanitizers (the device suites under them run on their own:
# scripts/sanitize.sh asan|tsan device). The wait for them ends VEYRA_RUN_LIMIT
# seconds (2700) after the start, or after VEYRA_SANITIZE_WAIT seconds when set.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
windows=${VEYRA_WINDOWS:-1}
t_start=$(date +%s)
if [ "$windows" = 1 ]; then bash scripts/setup.sh --windows || exit 1; else bash scripts/setup.sh || exit 1; fi
t_setup=$(date +%s)

# The Windows libraries and core build in the background at the lowest priority:
# the Linux tests mostly wait on simulated tablets, and this uses the idle cores
# without slowing them. Its suites run in the foreground afterwards.
winlog=$(mktemp)
winpid=
if [ "$windows" = 1 ]; then
  # A process group of its own, so that an early exit stops its compilers too.
  setsid bash scripts/background.sh bash scripts/windows-test.sh --build-only >"$winlog" 2>&1 &
  winpid=$!
fi
# The fuzz targets build (ASan, UBSan) and run a short while each the same way,
# on idle cores; each target counts as one test at the end.
fuzzsecs=${VEYRA_FUZZ_SECONDS:-20}
fuzzlog=$(mktemp)
fuzzpid=
if [ "$fuzzsecs" != 0 ]; then
  setsid bash scripts/background.sh bash scripts/fuzz.sh "$fuzzsecs" >"$fuzzlog" 2>&1 &
  fuzzpid=$!
fi
# The unit suites under AddressSanitizer (with UBSan and leaks) and under
# ThreadSanitizer, the same way: their own build trees (the unit suites' programs
# only), on idle cores.
sanitize=${VEYRA_SANITIZE:-1}
sanlog=$(mktemp)
sanpid=
if [ "$sanitize" != 0 ]; then
  setsid bash scripts/background.sh bash scripts/sanitize.sh both unit >"$sanlog" 2>&1 &
  sanpid=$!
fi
# shellcheck disable=SC2317  # called by the trap
stop_windows() {
  if [ -n "$winpid" ]; then kill -- -"$winpid" 2>/dev/null; fi
  if [ -n "$fuzzpid" ]; then kill -- -"$fuzzpid" 2>/dev/null; fi
  if [ -n "$sanpid" ]; then kill -- -"$sanpid" 2>/dev/null; fi
}
trap stop_windows EXIT

bash scripts/build.sh || exit 1
t_build=$(date +%s)

# Tests run side by side: most of their time is spent waiting on simulated
# tablets, pauses and timeouts (scripts/test-jobs.sh says how many at once). In a
# fresh build folder CTest knows no test's cost yet and would start the longest
# ones last; the costs kept in tests/ctest-costs.txt start them first.
# shellcheck source=scripts/test-jobs.sh
. scripts/test-jobs.sh
costs=build/Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ]; then mkdir -p "$(dirname "$costs")" && cp tests/ctest-costs.txt "$costs"; fi
log=$(mktemp)
(cd build && ctest -j "$(test_jobs)" --output-on-failure --timeout 900 "$@") 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
t_linux=$(date +%s)
# Where the time goes: the ten slowest tests of this run.
slowest=$(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) [. ]*(\*\*\*)?[A-Za-z ]*[^0-9]+([0-9.]+) sec$/\3 \1/p' "$log" | sort -rn | head -n 10)
passed=0 failed=0
# One plain closing line, whatever runner the tests used.
count() {
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1)
  if [[ $summary =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
}
count "$log"
echo "linux: $passed passed, $failed failed"

if [ "$windows" = 1 ]; then
  echo "windows: waiting for the background build"
  wait "$winpid"
  wrc=$?
  winpid=
  if [ "$wrc" != 0 ]; then
    tail -n 80 "$winlog"
    echo "windows: build failed (log above)"
    failed=$((failed + 1))
    rc=1
  else
    grep -E '^windows(-deps)?: (built|ready|libraries)' "$winlog"
    t_winbuilt=$(date +%s)
    bash scripts/windows-test.sh --tests-only 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" = 0 ] || rc=1
    count "$log"
    t_windone=$(date +%s)
  fi
fi
if [ -n "$fuzzpid" ]; then
  echo "fuzz: waiting for the background targets"
  t_fuzzwait=$(date +%s)
  wait "$fuzzpid"
  frc=$?
  fuzzpid=
  cat "$fuzzlog"
  f_ok=$(grep -c '^fuzz: .* nothing found$' "$fuzzlog")
  f_bad=$(grep -c '^fuzz: .* FOUND' "$fuzzlog")
  # A failed build (or any other stop) counts as one failure too.
  if [ "$frc" != 0 ] && [ "$f_bad" = 0 ]; then f_bad=1; fi
  passed=$((passed + f_ok))
  failed=$((failed + f_bad))
  [ "$frc" = 0 ] || rc=1
  t_fuzzed=$(date +%s)
fi
if [ -n "$sanpid" ]; then
  # Bounded by what is left of the run's limit (well inside CI's hour): on a
  # machine too slow for it they are stopped and said to be unfinished.
  limit=${VEYRA_RUN_LIMIT:-2700}
  left=$((t_start + limit - $(date +%s)))
  sanwait=${VEYRA_SANITIZE_WAIT:-$((left > 0 ? left : 0))}
  echo "sanitizers: waiting for the background suites (at most ${sanwait} s)"
  t_sanwait=$(date +%s)
  while kill -0 "$sanpid" 2>/dev/null && (($(date +%s) - t_sanwait < sanwait)); do sleep 5; done
  stopped=0
  if kill -0 "$sanpid" 2>/dev/null; then
    kill -- -"$sanpid" 2>/dev/null
    stopped=1
  fi
  wait "$sanpid"
  src=$?
  sanpid=
  cat "$sanlog"
  # "asan unit: N passed, M failed": each sanitized test counts once more.
  s_seen=0 s_failed=0
  while read -r _ _ p _ f _; do
    passed=$((passed + p))
    failed=$((failed + f))
    s_failed=$((s_failed + f))
    s_seen=$((s_seen + 1))
  done < <(grep -E '^(asan|tsan) unit: [0-9]+ passed, [0-9]+ failed' "$sanlog")
  # Stopped at the bound: said, not counted; a build or run that failed counts.
  if [ "$stopped" = 1 ]; then
    echo "sanitizers: not finished within ${sanwait} s and stopped; run scripts/sanitize.sh both unit"
  elif [ "$src" != 0 ]; then
    rc=1
    if [ "$s_seen" -lt 2 ]; then failed=$((failed + 1)); fi
  fi
  if [ "$s_failed" -gt 0 ]; then rc=1; fi
  t_sanitized=$(date +%s)
fi
rm -f "$log" "$winlog" "$fuzzlog" "$sanlog"
t_end=$(date +%s)
echo "slowest tests (seconds):"
printf '%s\n' "$slowest" | sed 's/^/  /'
echo "phases: set-up $((t_setup - t_start)) s, linux build $((t_build - t_setup)) s, linux tests $((t_linux - t_build)) s${t_winbuilt:+, waiting for the windows build $((t_winbuilt - t_linux)) s, windows suites $((t_windone - t_winbuilt)) s}${t_fuzzed:+, waiting for the fuzz targets $((t_fuzzed - t_fuzzwait)) s}${t_sanitized:+, waiting for the sanitizer suites $((t_sanitized - t_sanwait)) s}; total $((t_end - t_start)) s"
echo "$passed passed, $failed failed"
exit "$rc"
