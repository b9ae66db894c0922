#!/usr/bin/env bash
# Sets up, builds and starts Veyra Assistant. With a tablet on the USB link (an
# interface holding a 10.11.99.x address) the program talks to it; otherwise a
# simulated Paper Pro Move is started and the program runs inside a private network
# namespace where 10.11.99.1 is that simulated tablet. Needs root for the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

prog=$PWD/build/src/ui/veyra-assistant
profile=${VEYRA_DEMO_PROFILE:-rmppm}
export QTWEBENGINE_CHROMIUM_FLAGS=${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu}
if [ "$(id -u)" = 0 ]; then
  # Chromium's sandbox refuses to run as root.
  export QTWEBENGINE_DISABLE_SANDBOX=1
fi

# The page's remote debugging listens on the program's own loopback: inside the
# simulated tablet's namespace that is not this host's, so the hint says how to
# reach it from there.
debug_hint="127.0.0.1:9222"
run() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    echo "start: no DISPLAY; running under Xvfb (remote debugging to look inside: $debug_hint)"
    QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:9222 xvfb-run -a -s "-screen 0 1280x900x24" "$@"
  fi
}

if ip -4 -o addr show 2>/dev/null | grep -q ' 10\.11\.99\.'; then
  echo "start: a tablet is on the USB link; starting the program for it"
  run "$prog"
  exit
fi

[ "$(id -u)" = 0 ] || { echo "start: the simulated tablet needs root (run with sudo)" >&2; exit 1; }
info=$(tests/sim/tablet start --profile "$profile" --name demo --usb)
trap 'tests/sim/tablet stop demo >/dev/null 2>&1 || true' EXIT
ns=$(sed -n 's/^client_netns=//p' <<<"$info")
pw=$(sed -n 's/^password=//p' <<<"$info")
echo "start: simulated $profile at 10.11.99.1 (inside namespace $ns); its SSH password is: $pw"
debug_hint="127.0.0.1:9222 inside namespace $ns, e.g. ip netns exec $ns curl -s http://127.0.0.1:9222/json"
run ip netns exec "$ns" "$prog"
