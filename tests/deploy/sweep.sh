#!/bin/bash
# The fault sweep of the Veyra install: for each progress step of an update and
# each fault (Cancel, a cut link, /home or / filling), cut the install there, let
# the tablet boot and check it; prints the table step × fault → outcome and the
# time. Needs root and a built tree (build/).
#   tests/deploy/sweep.sh                         every cell
#   VEYRA_SWEEP_STEPS=stage5,stage6 VEYRA_SWEEP_FAULTS=cancel,cut tests/deploy/sweep.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
export VEYRA_SWEEP=1
exec build/tests/deploy/deploy_sim_test --gtest_filter='Sweep.*' "$@"
