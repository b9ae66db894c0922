#!/bin/bash
# Veyra's own xochitl drop-in (module search path for compiled apps), written to
# both layers of /etc so it survives a reboot.
set -eu
mkdir -p /tmp/lc
mount --bind / /tmp/lc 2>/dev/null || true
mount -o remount,rw /tmp/lc 2>/dev/null || true
for d in /etc/systemd/system /tmp/lc/etc/systemd/system; do
  mkdir -p "$d/xochitl.service.d"
  cp /tmp/zz-veyra.conf "$d/xochitl.service.d/zz-veyra.conf"
  chmod 644 "$d/xochitl.service.d/zz-veyra.conf"
done
sync
umount -l /tmp/lc 2>/dev/null || true
rmdir /tmp/lc 2>/dev/null || true
rm -f /tmp/zz-veyra.conf
systemctl daemon-reload
