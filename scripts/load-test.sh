#!/usr/bin/env bash
# Runs the device and whole-program suites ROUNDS times in a row (default 3) while
# every core is kept busy at normal priority, and prints every failure with its
# log: a flaky test shows here as a fault to find, not as a retry. Run as root
# after scripts/build.sh. Arguments after the round count go to ctest (e.g. -R X
# for one test). VEYRA_TEST_JOBS sets ctest's -j (default as in scripts/test.sh).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
rounds=${1:-3}
shift || true
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "usage: scripts/load-test.sh [ROUNDS] [ctest args...]" >&2; exit 2; }
[ -f build/CTestTestfile.cmake ] || { echo "load-test: build first (bash scripts/build.sh)" >&2; exit 2; }
# shellcheck source=scripts/test-jobs.sh
. scripts/test-jobs.sh
jobs=$(test_jobs)
costs=build/Testing/Temporary/CTestCostData.txt
if [ ! -s "$costs" ]; then mkdir -p "$(dirname "$costs")" && cp tests/ctest-costs.txt "$costs"; fi
labels='device|sim|cli|e2e'

# The load: one busy worker per core at nice 0, in a process group of its own so
# that an early exit stops it too.
cores=$(nproc)
if command -v stress-ng >/dev/null; then
  setsid nice -n 0 stress-ng --cpu "$cores" --cpu-method all --timeout 0 >/dev/null 2>&1 &
else
  setsid nice -n 0 bash -c "for _ in \$(seq $cores); do (while :; do :; done) & done; wait" >/dev/null 2>&1 &
fi
loadpid=$!
# shellcheck disable=SC2317  # called by the trap
stop_load() { kill -- -"$loadpid" 2>/dev/null; wait "$loadpid" 2>/dev/null; }
trap stop_load EXIT

out=$(mktemp -d /var/tmp/veyra-load-XXXXXX)
total_failed=0
echo "load-test: $rounds rounds of ctest -L '$labels' -j $jobs beside $cores busy cores; logs in $out"
t_all=$(date +%s)
for r in $(seq "$rounds"); do
  t0=$(date +%s)
  (cd build && ctest -L "$labels" -j "$jobs" --timeout 900 --output-junit "$out/round-$r.xml" "$@") >"$out/round-$r.log" 2>&1
  rc=$?
  t1=$(date +%s)
  cp build/Testing/Temporary/LastTest.log "$out/round-$r.full.log" 2>/dev/null
  summary=$(grep -E '^[0-9]+% tests passed' "$out/round-$r.log" | tail -n 1)
  # The names under "The following tests FAILED:" (not those that did not run).
  mapfile -t failed < <(sed -n '/^The following tests FAILED:/,/^[^[:space:]]/p' "$out/round-$r.log" |
    sed -nE 's/^[[:space:]]+[0-9]+ - (.+) \([A-Za-z ]+\).*$/\1/p')
  echo "round $r: $((t1 - t0)) s, ${summary:-no summary (ctest exit $rc)}"
  if [ "$rc" != 0 ] && [ "${#failed[@]}" = 0 ]; then
    tail -n 40 "$out/round-$r.log"
    total_failed=$((total_failed + 1))
  fi
  for t in "${failed[@]}"; do
    total_failed=$((total_failed + 1))
    echo "---- round $r: $t failed; its log:"
    # Each test's output in LastTest.log runs from "N/M Testing: NAME" to its end time line.
    awk -v t="$t" '
      $0 ~ /^[0-9]+\/[0-9]+ Testing: / { on = (substr($0, index($0, ": ") + 2) == t) }
      on { print }
      on && index($0, "\"" t "\" end time:") == 1 { on = 0 }' "$out/round-$r.full.log"
    echo "---- end of $t"
  done
done
echo "load-test: $rounds rounds in $(($(date +%s) - t_all)) s, $total_failed failures (logs in $out)"
[ "$total_failed" = 0 ]
