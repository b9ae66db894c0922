#!/usr/bin/env bash
# Runs every fuzz target for a while: scripts/fuzz.sh [seconds per target] [target...]
# (default 600 s, all targets); with VEYRA_FUZZ_RUNS=N a target also stops after N
# executions; with VEYRA_FUZZ_BUILD=0 the targets run as last built (for runs beside
# one another or beside an edit). Builds the fuzz build in build-fuzz (GCC with ASan,
# UBSan and coverage), fuzzes from the seeds in tests/fuzz/corpus plus what earlier
# runs found (build-fuzz/corpus), and keeps each crash, leak or hang input in
# build-fuzz/findings. Exit status 1 when any target found something.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
secs=${1:-600}
shift || true
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ "${VEYRA_FUZZ_BUILD:-1}" != 0 ]; then
  if [ ! -f build-fuzz/CMakeCache.txt ]; then
    cmake -S . -B build-fuzz -G Ninja -DVEYRA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null || exit 1
  fi
  cmake --build build-fuzz >build-fuzz/build.log 2>&1 || { tail -n 40 build-fuzz/build.log; echo "fuzz: build failed"; exit 1; }
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in tests/fuzz/corpus/*/; do targets+=("$(basename "$f")"); done
fi
mkdir -p build-fuzz/findings
failed=0
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  opts=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix=build-fuzz/findings/"$t"-)
  [ -f tests/fuzz/dict/"$t".txt ] && opts+=(-dict=tests/fuzz/dict/"$t".txt)
  [ -n "${VEYRA_FUZZ_RUNS:-}" ] && opts+=(-runs="$VEYRA_FUZZ_RUNS")
  log=build-fuzz/fuzz-"$t".log
  # New inputs go to the working corpus; the seeds in the repo stay as they are.
  build-fuzz/tests/fuzz/fuzz_"$t" "${opts[@]}" "$corpus" tests/fuzz/corpus/"$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$rc" = 0 ]; then
    echo "fuzz: $t ${runs:-?} runs (${took:-?}/s, at most ${secs} s), nothing found"
  else
    failed=1
    echo "fuzz: $t FOUND something (exit $rc) after ${runs:-?} runs; input in build-fuzz/findings, log $log:"
    grep -E 'ERROR|SUMMARY|property broken|runtime error' "$log" | head -n 8
  fi
done
exit "$failed"
