#!/bin/bash
# The fault sweep over every device job: for each job, each of its progress steps
# and each fault (Cancel, a cut link, a power cut, a full / or /home), cut the job
# there, let the tablet boot and check it. Each job runs on a simulated tablet of
# its own (the long ones split by steps over several tablets), up to
# VEYRA_SWEEP_PARALLEL (default 6) at a time: most of a cell is waiting for a
# boot or for the client to give up a dead link, so tablets side by side gain
# even on two cores. Prints the table job × step × fault → outcome with the time
# of each cell and of the whole sweep. Needs root and a built tree (build/).
#   tests/sweep/sweep.sh                                    every cell
#   tests/sweep/sweep.sh VeyraUpdate PanelRepair            those jobs
#   VEYRA_SWEEP_STEPS=stage5,stage6 VEYRA_SWEEP_FAULTS=cancel,powercut tests/sweep/sweep.sh VeyraUpdate
# Jobs: VeyraInstall VeyraUpdate VeyraUninstall PanelRepair EmergencyRepair
#       AndroidInstall AndroidBootAndBack AndroidUninstall
# VEYRA_SWEEP_SPLIT (default "VeyraInstall:3 VeyraUpdate:3 AndroidInstall:2")
# says over how many tablets a job's steps are spread.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
bin=build/tests/sweep/device_sweep_test
[ -x "$bin" ] || { echo "build first: bash scripts/build.sh" >&2; exit 2; }
jobs=("$@")
# The longest first, so the parallel runs end close together.
[ ${#jobs[@]} -gt 0 ] || jobs=(VeyraUpdate VeyraInstall AndroidInstall VeyraUninstall EmergencyRepair
  AndroidBootAndBack AndroidUninstall PanelRepair)
par=${VEYRA_SWEEP_PARALLEL:-6}
split=" ${VEYRA_SWEEP_SPLIT-VeyraInstall:3 VeyraUpdate:3 AndroidInstall:2} "
out=${VEYRA_SWEEP_LOGS:-$(mktemp -d /tmp/veyra-sweep-XXXXXX)}
mkdir -p "$out"
export VEYRA_SWEEP=1
start=$(date +%s)
runs=()
for j in "${jobs[@]}"; do
  n=1
  [[ $split =~ \ $j:([0-9]+)\  ]] && n=${BASH_REMATCH[1]}
  for ((i = 0; i < n; i++)); do runs+=("$j $i $n"); done
done
echo "sweep: ${#jobs[@]} jobs on ${#runs[@]} tablets, $par at a time; logs in $out"
running=0
for r in "${runs[@]}"; do
  read -r j i n <<<"$r"
  if [ "$running" -ge "$par" ]; then wait -n; running=$((running - 1)); fi
  (
    VEYRA_SWEEP_SHARD="$i/$n" "$bin" --gtest_filter="Sweep.$j" >"$out/$j.$i.log" 2>&1
    echo "$?" >"$out/$j.$i.rc"
  ) &
  running=$((running + 1))
done
wait
end=$(date +%s)

echo
echo "| job | step | fault | outcome | time |"
echo "|---|---|---|---|---|"
rc=0 cells=0 bad=0 busy=0
for j in "${jobs[@]}"; do
  # A job's rows, tablet by tablet.
  rows=$(grep -h '^| ' "$out/$j".*.log 2>/dev/null)
  [ -z "$rows" ] || echo "$rows"
  cells=$((cells + $(grep -c '^| ' <<<"$rows")))
  bad=$((bad + $(grep '^| ' <<<"$rows" | grep -vc '| ok (')))
  for f in "$out/$j".*.log; do
    t=$(sed -n 's/^# .*cells, \([0-9]*\) s$/\1/p' "$f" | head -n 1)
    busy=$((busy + ${t:-0}))
    if [ "$(cat "${f%.log}.rc" 2>/dev/null)" != 0 ]; then
      rc=1
      grep -q '^# ' "$f" || echo "$(basename "$f" .log): did not finish (see $f)"
    fi
  done
done
echo
echo "sweep: $cells cells, $bad not ok; $((end - start)) s (the tablets' own times add up to $busy s)"
exit "$rc"
