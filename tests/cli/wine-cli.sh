#!/usr/bin/env bash
# veyra-cli.exe under Wine against a simulated tablet on the USB link, as a user
# on Windows runs it: status (a first contact refused naming the key, then that
# key trusted exactly), and a Veyra install from a factory bundle with --yes and
# --json, after which the tablet must have Veyra. Root only; skips otherwise.
#   wine-cli.sh PROGRAM.exe
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --inner ]; then
  # Inside the tablet's client namespace: a Wine server (and so a prefix) of its own.
  exe=$2 bundle=$3 result=$4
  build=$(cd "$(dirname "$exe")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done && pwd)
  wine=${VEYRA_WINE:-/usr/lib/wine/wine64}
  [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine || true)
  [ -n "$wine" ] || { echo "wine-cli: no wine64" >&2; exit 1; }
  export WINEPREFIX=$build/wineprefix-cli WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  (
    flock -w 600 9 || exit 1
    if [ ! -f "$WINEPREFIX/.ready" ]; then
      rm -rf "$WINEPREFIX"
      timeout 600 "$wine" wineboot --init >/dev/null 2>&1 || exit 1
      timeout 120 "${wine%/*}/wineserver" -w 2>/dev/null || true
      touch "$WINEPREFIX/.ready"
    fi
  ) 9>"$WINEPREFIX.lock" || { echo "wine-cli: no Wine prefix" >&2; exit 1; }
  # Each run meets a new tablet at the same address: forget the last one's key.
  find "$WINEPREFIX/drive_c/users" -path '*veyra-assistant/known_hosts' -delete 2>/dev/null
  passed=0 failed=0
  check() {  # check NAME CONDITION-STATUS [details]
    if [ "$2" = 0 ]; then passed=$((passed + 1)); echo "ok: $1"; else failed=$((failed + 1)); echo "FAILED: $1"; [ -n "${3:-}" ] && echo "$3"; fi
  }
  cli() { timeout 600 "$wine" "$exe" "$@" 2>"$result.err" | tr -d '\r' >"$result.out"; rc=${PIPESTATUS[0]}; tr -d '\r' <"$result.err" >"$result.err2"; }

  cli status --json --lang en
  [ "$rc" = 3 ]; check "status on a new host key exits 3" $? "$(cat "$result.out" "$result.err2")"
  fp=$(python3 -c '
import json, re, sys
last = json.loads(open(sys.argv[1]).read().splitlines()[-1])
assert last["event"] == "result" and last["kind"] == "host-key", last
print(re.search(r"SHA256:[A-Za-z0-9+/=]+", last["error"]).group(0))' "$result.out")
  check "the refusal names the fingerprint" $?

  cli status --json --lang en --trust-host-key "$fp"
  [ "$rc" = 0 ]; check "status with the key trusted exits 0" $? "$(cat "$result.out" "$result.err2")"
  python3 -c '
import json, sys
events = [json.loads(l) for l in open(sys.argv[1]).read().splitlines() if l]
assert events[-1]["event"] == "result" and events[-1]["ok"], events[-1]
assert events[-1]["result"]["modelKey"] == "rmpp", events[-1]
' "$result.out"
  check "status reports the Paper Pro" $?

  winbundle="Z:${bundle//\//\\}"
  cli install veyra --bundle "$winbundle" --yes --json --lang en
  [ "$rc" = 0 ]; check "install from a file exits 0" $? "$(tail -n 30 "$result.out"; cat "$result.err2")"
  python3 -c '
import json, sys
events = [json.loads(l) for l in open(sys.argv[1]).read().splitlines() if l]
assert events[-1]["event"] == "result" and events[-1]["ok"], events[-1]
logs = [e["line"] for e in events if e["event"] == "log"]
assert any(l.endswith("✓ Install Veyra done") for l in logs), logs[-5:]
assert [e for e in events if e["event"] == "status"][-1]["info"]["veyraInstalled"]
' "$result.out"
  check "install events parse, the result is last, the probe shows Veyra" $?
  if grep -qF -- "$VEYRA_PASSWORD" "$result.out" "$result.err2"; then check "no password in the output" 1; else check "no password in the output" 0; fi
  echo "$passed $failed" >"$result.counts"
  exit 0
fi

exe=$1
tool=$here/../sim/tablet
if [ "$(id -u)" -ne 0 ]; then
  echo "windows suite cli_win_test: 0 passed, 0 failed, 1 skipped (needs root)"
  exit 0
fi
export VEYRA_SIM_DIR=${VEYRA_SIM_DIR:-/var/tmp/veyra-sim-wine}
name=wine-cli-$$
work=$(mktemp -d /var/tmp/veyra-wine-cli-XXXXXX)
if ! out=$("$tool" start --name "$name" --profile rmpp --usb 2>&1); then
  echo "wine-cli: tablet start failed: $out" >&2
  "$tool" stop "$name" >/dev/null 2>&1
  exit 1
fi
trap '"$tool" stop "$name" >/dev/null 2>&1; rm -rf "$work"' EXIT
ns=$(sed -n 's/^client_netns=//p' <<<"$out")
pw=$(sed -n 's/^password=//p' <<<"$out")
python3 "$here/../sim/factory" veyra "$work/bundle" --arch aarch64 >/dev/null || { echo "wine-cli: no bundle" >&2; exit 1; }
bundle=$(find "$work/bundle" -name '*.zip' | head -n 1)
VEYRA_PASSWORD=$pw ip netns exec "$ns" bash "$0" --inner "$exe" "$bundle" "$work/result"
read -r passed failed <"$work/result.counts" 2>/dev/null || { passed=0 failed=1; }
# The tablet itself: the injection drop-in in place and the interface running.
if [ "$("$tool" exec "$name" -- sh -c 'test -s /etc/systemd/system/xochitl.service.d/zz-tovikan.conf && systemctl is-active xochitl.service' 2>/dev/null)" = active ]; then
  passed=$((passed + 1)); echo "ok: the tablet has Veyra"
else
  failed=$((failed + 1)); echo "FAILED: the tablet has no Veyra"
fi
echo "windows suite cli_win_test: $passed passed, $failed failed, 0 skipped"
[ "$failed" = 0 ]
