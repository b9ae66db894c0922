#!/usr/bin/env bash
# Runs the Windows SSH suite under Wine against a simulated tablet on the USB link:
# as root, starts a tablet (10.11.99.1 inside its client namespace), runs the suite
# there through run-wine.sh, and stops the tablet. Without root the suite runs
# without a tablet and skips.
#   ssh-sim.sh PROGRAM.exe
set -uo pipefail
exe=$1
here=$(cd "$(dirname "$0")" && pwd)
tool=$here/../sim/tablet
if [ "$(id -u)" -ne 0 ]; then
  exec bash "$here/run-wine.sh" "$exe"
fi
export VEYRA_SIM_DIR=${VEYRA_SIM_DIR:-/var/tmp/veyra-sim-wine}
name=wine-ssh-$$
if ! out=$("$tool" start --name "$name" --profile rmpp --usb 2>&1); then
  echo "ssh-sim: tablet start failed: $out" >&2
  "$tool" stop "$name" >/dev/null 2>&1
  exit 1
fi
trap '"$tool" stop "$name" >/dev/null 2>&1' EXIT
ns=$(sed -n 's/^client_netns=//p' <<<"$out")
pw=$(sed -n 's/^password=//p' <<<"$out")
if [ -z "$ns" ] || [ -z "$pw" ]; then
  echo "ssh-sim: the tablet printed no client namespace or password" >&2
  exit 1
fi
VEYRA_WIN_SSH_ADDR=10.11.99.1 VEYRA_WIN_SSH_PASSWORD=$pw VEYRA_WINE_PREFIX_NAME=wineprefix-ssh \
  ip netns exec "$ns" bash "$here/run-wine.sh" "$exe"
