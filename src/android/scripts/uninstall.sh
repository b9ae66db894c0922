#!/bin/bash
# Removes single-slot Android from the current slot and puts the stock start back.
# REMOVE_DATA=1 also deletes the Android system and its data in /home.
# Stops at the first failing command.
set -e
LOWER=/tmp/tovik-lower
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  echo "  ✗ 请先回到 reMarkable 系统再卸载"
  exit 1
fi
mount -o remount,rw / 2>/dev/null || true
if [ -e /sbin/init.systemd-orig ] || [ -L /sbin/init.systemd-orig ]; then
  mv -f /sbin/init.systemd-orig /sbin/init
  echo "  ✓ /sbin/init 已还原为 systemd"
fi
rm -f /.boot-android-mode
STOCK=""
for f in /boot/fitImage.ahab-6*; do
  [ -e "$f" ] || continue
  case "${f##*/}" in *android*) continue ;; esac
  STOCK=${f##*/}
  break
done
if [ -n "$STOCK" ]; then ln -sfn "$STOCK" /boot/fitImage.ahab; fi
rm -f /boot/fitImage.ahab-android
for b in rm-android-init-ss rm-touch-relay rm-epd-bridge rm-native-controls rm-wifi-config; do rm -f "/usr/bin/$b"; done
rm -rf "/lib/modules/6.12.49+git+f21cbcc9ed9a"

while mountpoint -q "$LOWER" 2>/dev/null; do umount -l "$LOWER" || break; done
mkdir -p "$LOWER"
mount --bind / "$LOWER"
mount -o remount,bind,rw "$LOWER"
for E in "$LOWER/etc" /etc; do
  rm -f "$E/zarivozez/udhcpd-usb.conf" "$E/zarivozez/udhcpd-usb1.conf" \
    "$E/systemd/system/android-kernel-revert.service" \
    "$E/systemd/system/sysinit.target.wants/android-kernel-revert.service"
  rmdir "$E/zarivozez" 2>/dev/null || true
done
sync
umount -l "$LOWER" 2>/dev/null || true
rmdir "$LOWER" 2>/dev/null || true
systemctl daemon-reload

rmdir /android 2>/dev/null || true
rmdir /android-data 2>/dev/null || true
rm -f /home/root/boot-android.sh /home/root/propset
if [ "${REMOVE_DATA:-0}" = 1 ]; then
  rm -rf /home/root/android-system /home/root/native-android-data-v1
  echo "  ✓ 已删除 /home 里的 Android 系统与数据"
else
  echo "  · 保留 /home/root/android-system 与 native-android-data-v1 (重装可续用)"
fi
sync
echo "  ✓ 单槽 Android 已卸载, 出厂链接 -> $(readlink /boot/fitImage.ahab)"
