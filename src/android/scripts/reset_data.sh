#!/bin/bash
# Empties Android's data directory; the next Android start is a first start.
set -e
trap '' PIPE HUP
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  echo "请先回到 reMarkable 系统"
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
echo "  ✓ Android 数据已清空, 下次进 Android 将重新首次开机 (约 5 分钟)"
