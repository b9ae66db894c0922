# Panel repair: for a tablet whose sidebar entry or Chinese interface vanished
# because the injection's fuse tripped. Reports the fuse and the recent starts,
# clears both and restarts xochitl once. Runs under the login shell and stops at
# the first failing command; UI_LANG is set in front of it.
# shellcheck shell=sh

set -e
# Run as a device job it writes to its journal, not the link; a lost link must
# not stop it between clearing the fuse and the restart either way.
trap '' PIPE HUP
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
R=/home/root/tovikan

if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  m "请先回到 reMarkable 系统" "Return to the reMarkable system first"
  echo
  exit 1
fi

if [ -f "$R/.fuse_tripped" ]; then fuse=$(cat "$R/.fuse_tripped"); else fuse=$(m 无 none); fi
starts=0
if [ -f "$R/.starts" ]; then
  starts=$(awk -v now="$(date +%s)" '$1 ~ /^[0-9]+$/ && now - $1 < 600 { n++ } END { print n + 0 }' "$R/.starts")
fi
echo "$(m "熔断标记: " "fuse marker: ")$fuse  $(m "600s 内启动次数: " "starts within 600s: ")$starts"

rm -f "$R/.fuse_tripped"
: > "$R/.starts"
# The pre-check reads this and does not count our own restart as a crash.
date +%s > "$R/.intentional_restart"
# After a start-limit hit systemd refuses a plain start or restart until the
# failure count is cleared.
systemctl reset-failed xochitl.service 2>/dev/null || true
systemctl restart xochitl.service

sleep 10
pid=$(pidof xochitl 2>/dev/null | awk '{print $1}') || pid=""
if [ -n "$pid" ]; then
  xovi=$(grep -c xovi "/proc/$pid/maps" 2>/dev/null) || xovi=0
  hook=$(grep -c ime_hook "/proc/$pid/maps" 2>/dev/null) || hook=0
  [ -z "${VEYRA_JOB_DIR:-}" ] || echo restarted > "$VEYRA_JOB_DIR/outcome"
  echo "$(m "  ✓ xochitl 已重启 (PID " "  ✓ xochitl restarted (PID ")$pid$(m "), 注入: xovi=" "), injected: xovi=")$xovi ime_hook=$hook"
else
  m "  ✗ xochitl 没起来, 看 journalctl -u xochitl" "  ✗ xochitl did not come up, see journalctl -u xochitl"
  echo
  exit 1
fi
