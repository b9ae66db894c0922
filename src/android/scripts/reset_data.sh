#!/bin/bash
# Empties Android's data directory; the next Android start is a first start.
set -e
trap '' PIPE HUP
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  m "请先回到 reMarkable 系统" "Return to the reMarkable system first"
  echo
  exit 1
fi
D=/home/root/native-android-data-v1
rm -rf "$D.old"
if [ -e "$D" ]; then mv "$D" "$D.old"; fi
mkdir -p "$D"
chmod 0771 "$D"
echo "provisioned $(date -u +%FT%TZ) tovik-desktop reset" > "$D/.paper-expanded-data-v1"
rm -rf "$D.old"
sync
[ -z "${VEYRA_JOB_DIR:-}" ] || echo reset > "$VEYRA_JOB_DIR/outcome"
m "  ✓ Android 数据已清空, 下次进 Android 将重新首次开机 (约 5 分钟)" \
  "  ✓ Android's data is cleared; its next start is a first start (about 5 minutes)"
echo
