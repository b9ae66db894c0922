#!/bin/bash
# Removes single-slot Android from the current slot and puts the stock start back.
# REMOVE_DATA=1 also deletes the Android system and its data in /home.
# Stops at the first failing command. The order keeps the slot bootable at every
# line: first no launcher can switch the kernel link any more, then the link is
# switched in one rename to the stock kernel that the install recorded, and the
# Android kernel goes only once nothing points at it.
set -e
trap '' PIPE HUP
LOWER=/tmp/tovik-lower
# Every line for the user in the desktop's language (UI_LANG "en" or Chinese).
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }
fail() { echo "  ✗ $(m "$1" "$2")"; exit 1; }
if [ "$(cat /proc/1/comm 2>/dev/null)" != systemd ]; then
  say "  ✗ 请先回到 reMarkable 系统再卸载" "  ✗ Return to the reMarkable system before uninstalling"
  exit 1
fi

# A launcher started by "Start Android" points the link at the Android kernel and
# reboots; racing it would leave the link on a deleted kernel.
for c in /proc/[0-9]*/cmdline; do
  if tr '\0' ' ' < "$c" 2>/dev/null | grep -q 'boot-android\.sh'; then
    fail "Android 正在启动 (启动器在运行), 等它重启完再卸载" \
      "Android is starting (its launcher runs); uninstall once the tablet has restarted"
  fi
done

# The stock kernel: the name the install recorded, else the one the revert unit
# carries, else the link itself when it is on a stock kernel. Never a guess.
STOCK=$(cat /etc/zarivozez/stock-kernel 2>/dev/null || true)
if [ -z "$STOCK" ]; then
  STOCK=$(sed -n 's|.*\(fitImage\.ahab-[^ "'\''/]*\).*|\1|p' /etc/systemd/system/android-kernel-revert.service 2>/dev/null |
    grep -v '^fitImage\.ahab-android$' | head -n 1 || true)
fi
LINK=$(readlink /boot/fitImage.ahab 2>/dev/null || true)
if [ -z "$STOCK" ] && [ -n "$LINK" ] && [ "$LINK" != fitImage.ahab-android ]; then STOCK=$LINK; fi
case "$STOCK" in */*) STOCK="" ;; esac
if [ -z "$STOCK" ] || [ "$STOCK" = fitImage.ahab-android ] || [ ! -f "/boot/$STOCK" ]; then
  fail "找不到出厂内核 ('$STOCK'), 为免无法开机不做卸载 (/boot/fitImage.ahab -> '$LINK')" \
    "cannot find the stock kernel ('$STOCK'); not uninstalling, so the tablet keeps starting (/boot/fitImage.ahab -> '$LINK')"
fi

say "  → 出厂内核 $STOCK, 内核链接先指回它" "  → stock kernel $STOCK: the kernel link goes back to it first"
mount -o remount,rw / 2>/dev/null || true
# No launcher can start from here on.
rm -f /home/root/boot-android.sh
if [ "$LINK" != "$STOCK" ]; then
  ln -sfn "$STOCK" /boot/fitImage.ahab.new
  sync
  mv -fT /boot/fitImage.ahab.new /boot/fitImage.ahab
  sync
fi
[ "$(readlink /boot/fitImage.ahab)" = "$STOCK" ] || fail "内核链接没能指回 $STOCK" "the kernel link could not be pointed back at $STOCK"
if [ -e /sbin/init.systemd-orig ] || [ -L /sbin/init.systemd-orig ]; then
  mv -f /sbin/init.systemd-orig /sbin/init
  sync
  say "  ✓ /sbin/init 已还原为 systemd" "  ✓ /sbin/init is systemd again"
fi
# The flag only counts for the wrapper, which is gone now, and the link is stock.
rm -f /.boot-android-mode
rm -f /boot/fitImage.ahab-android
for b in rm-android-init-ss rm-touch-relay rm-epd-bridge rm-native-controls rm-wifi-config; do rm -f "/usr/bin/$b"; done
rm -rf "/lib/modules/6.12.49+git+f21cbcc9ed9a"

while mountpoint -q "$LOWER" 2>/dev/null; do umount -l "$LOWER" || break; done
mkdir -p "$LOWER"
mount --bind / "$LOWER"
mount -o remount,bind,rw "$LOWER"
# The memory layer first: taken from under a live overlay first, its view of the
# folder would go stale and keep it from being removed.
for E in /etc "$LOWER/etc"; do
  rm -f "$E/zarivozez/udhcpd-usb.conf" "$E/zarivozez/udhcpd-usb1.conf" "$E/zarivozez/stock-kernel" \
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
rm -f /home/root/propset
if [ "${REMOVE_DATA:-0}" = 1 ]; then
  rm -rf /home/root/android-system /home/root/native-android-data-v1
  say "  ✓ 已删除 /home 里的 Android 系统与数据" "  ✓ Removed the Android system and its data from /home"
else
  say "  · 保留 /home/root/android-system 与 native-android-data-v1 (重装可续用)" \
    "  · Kept /home/root/android-system and native-android-data-v1 (a new install uses them again)"
fi
sync
[ -z "${VEYRA_JOB_DIR:-}" ] || echo uninstalled > "$VEYRA_JOB_DIR/outcome"
LINK=$(readlink /boot/fitImage.ahab)
say "  ✓ 单槽 Android 已卸载, 出厂链接 -> $LINK" "  ✓ Single-slot Android uninstalled; stock link -> $LINK"
