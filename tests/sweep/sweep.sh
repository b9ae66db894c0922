#!/bin/bash
# The fault sweep over every device job: for each job, each of its progress steps
# and each fault (Cancel, a cut link, a power cut, a full / or /home), cut the job
# there, let the tablet boot and check it. Each job runs on a simulated tablet of
# its own, up to VEYRA_SWEEP_PARALLEL (default 2) jobs at a time; prints the table
# job × step × fault → outcome with the time of each cell and of the whole sweep.
# Needs root and a built tree (build/).
#   tests/sweep/sweep.sh                                    every cell
#   tests/sweep/sweep.sh VeyraUpdate PanelRepair            those jobs
#   VEYRA_SWEEP_STEPS=stage5,stage6 VEYRA_SWEEP_FAULTS=cancel,powercut tests/sweep/sweep.sh VeyraUpdate
# Jobs: VeyraInstall VeyraUpdate VeyraUninstall PanelRepair EmergencyRepair
#       AndroidInstall AndroidBootAndBack AndroidUninstall
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
bin=build/tests/sweep/device_sweep_test
[ -x "$bin" ] || { echo "build first: bash scripts/build.sh" >&2; exit 2; }
jobs=("$@")
# The longest first, so the parallel runs end close together.
[ ${#jobs[@]} -gt 0 ] || jobs=(AndroidInstall VeyraInstall VeyraUpdate AndroidBootAndBack AndroidUninstall
  VeyraUninstall EmergencyRepair PanelRepair)
par=${VEYRA_SWEEP_PARALLEL:-2}
out=${VEYRA_SWEEP_LOGS:-$(mktemp -d /tmp/veyra-sweep-XXXXXX)}
mkdir -p "$out"
export VEYRA_SWEEP=1
start=$(date +%s)
echo "sweep: ${#jobs[@]} jobs, $par at a time; logs in $out"
running=0
for j in "${jobs[@]}"; do
  if [ "$running" -ge "$par" ]; then wait -n; running=$((running - 1)); fi
  ( "$bin" --gtest_filter="Sweep.$j" >"$out/$j.log" 2>&1; echo "$?" >"$out/$j.rc" ) &
  running=$((running + 1))
done
wait
end=$(date +%s)

echo
echo "| job | step | fault | outcome | time |"
echo "|---|---|---|---|---|"
rc=0 cells=0 bad=0
for j in "${jobs[@]}"; do
  grep -h '^| ' "$out/$j.log"
  cells=$((cells + $(grep -c '^| ' "$out/$j.log")))
  bad=$((bad + $(grep '^| ' "$out/$j.log" | grep -vc '| ok (')))
  if [ "$(cat "$out/$j.rc" 2>/dev/null)" != 0 ]; then
    rc=1
    grep -q '^# ' "$out/$j.log" || echo "$j: did not finish (see $out/$j.log)"
  fi
done
echo
grep -h '^# ' "$out"/*.log
echo "sweep: $cells cells, $bad not ok, $((end - start)) s"
exit "$rc"
