#!/bin/bash
# The backend's app catalog drop-in, in both layers of /etc; a copy in the memory
# layer alone would vanish at the next reboot and the store would stop working.
trap '' PIPE HUP
set -eu
# Kept first, so that an install that does not finish puts the earlier one back.
JOB=/home/root/.veyra-job/job.sh
if [ -f "$JOB" ]; then bash "$JOB" keep-etc slatehaven.service.d/10-store-api.conf; fi
mkdir -p /tmp/lc
mount --bind / /tmp/lc 2>/dev/null || true
mount -o remount,rw /tmp/lc 2>/dev/null || true
for d in /etc/systemd/system /tmp/lc/etc/systemd/system; do
  mkdir -p "$d/slatehaven.service.d"
  cp /tmp/10-store-api.conf "$d/slatehaven.service.d/10-store-api.conf"
  chmod 644 "$d/slatehaven.service.d/10-store-api.conf"
done
if [ ! -f /tmp/lc/etc/systemd/system/slatehaven.service.d/10-store-api.conf ]; then
  echo "✗ 商店配置没能写进 ext4 底层 (重启后会丢)" >&2
  exit 1
fi
sync
umount -l /tmp/lc 2>/dev/null || true
rmdir /tmp/lc 2>/dev/null || true
rm -f /tmp/10-store-api.conf
systemctl daemon-reload
