# Uninstall: removes Veyra, the tovikan kit, their services, drop-ins, patches and
# translations from both layers of /etc, so that xochitl's next start is stock.
# xovi itself, the hash table and every piece of user data stay.
# Every step runs whatever the one before did, and no failure counts: the script
# serves a partly installed or already uninstalled tablet as well.
# xochitl is not restarted: the running interface keeps its libraries until its
# next start, which is stock.
# shellcheck shell=bash

# A lost link must not stop it half-way; run as a device job it has no link at all.
trap '' PIPE HUP
K=/home/root/tovikan
m() { if [ "${UI_LANG:-}" = en ]; then echo "$2"; else echo "$1"; fi; }
LC=/tmp/tovikan-uninst-rootfs

# 0. What the next start of xochitl reads goes first: a drop-in left behind while
# the kit it calls is already deleted (power lost in between) would keep the
# interface from starting. The root file system's copy before the memory layer,
# which a reboot clears anyway.
mount -o remount,rw / 2>/dev/null
mkdir -p "$LC" 2>/dev/null
mount --bind / "$LC" 2>/dev/null && mount -o remount,rw,bind "$LC" 2>/dev/null
for e in "$LC/etc" /etc; do
  d=$e/systemd/system/xochitl.service.d
  [ -d "$d" ] || continue
  rm -f "$d/zz-tovikan.conf" "$d"/zz-tovikan.conf.bak* "$d/zz-tovikan.conf.old" "$d/zz-veyra.conf"
  sync
done
systemctl daemon-reload 2>/dev/null
m "  → xochitl 的 drop-in 已从两层 /etc 摘下" "  → xochitl's drop-ins taken out of both layers of /etc"

# 1. Services of the kit, current and retired (older reMarkable 2 installs carry
# the update timer and the cold-start units, which an earlier uninstall missed).
for u in tovikan-upload.service tovikan-version.path tovikan-ime-http.service; do
  systemctl stop "$u" 2>/dev/null
  systemctl disable "$u" 2>/dev/null
done
systemctl stop tovikan-ota.timer 2>/dev/null
systemctl disable tovikan-ota.timer tovikan-rm2-reenable.service tovikan-reenable.service 2>/dev/null
for u in tovikan-ime.service tovikan-ime-udev.service slatehaven.service; do
  systemctl stop "$u" 2>/dev/null
  systemctl disable "$u" 2>/dev/null
done

# 2. The kit and the backend.
rm -rf "$K" /home/root/slatehaven
m "  → 套件与后端已删除" "  → kit and backend deleted"

# 3. Bluetooth audio; its D-Bus policy exists only in the memory layer of /etc.
killall -q mpg123 2>/dev/null
killall -q bluealsa 2>/dev/null
rm -rf /home/root/.local/opt/tovik-audio
rm -f /etc/dbus-1/system.d/bluealsa.conf

# 4. The bound root shows the lower layer of /etc (bound in step 0 already).
mount -o remount,rw / 2>/dev/null
if ! awk -v m="$LC" '$2 == m { f = 1 } END { exit !f }' /proc/mounts 2>/dev/null; then
  mkdir -p "$LC" 2>/dev/null
  mount --bind / "$LC" 2>/dev/null && mount -o remount,rw,bind "$LC" 2>/dev/null
fi

# 5. Units, wants links and drop-ins in both layers.
for e in /etc "$LC/etc"; do
  s=$e/systemd/system
  [ -d "$s" ] || continue
  # The masking link of tovikan-upload.service goes with them.
  rm -f "$s"/tovikan-*.service "$s"/tovikan-*.path "$s"/tovikan-*.timer
  rm -f "$s"/*.wants/tovikan-*
  d=$s/xochitl.service.d
  rm -f "$d/zz-tovikan.conf" "$d"/zz-tovikan.conf.bak* "$d/zz-tovikan.conf.old" "$d/zz-veyra.conf"
  rmdir "$d" 2>/dev/null
  rm -f "$s/slatehaven.service" "$s/slatehaven.service.d/10-store-api.conf"
  rmdir "$s/slatehaven.service.d" 2>/dev/null
  rm -f "$s/multi-user.target.wants/slatehaven.service"
done

# 6.
if awk -v m="$LC" '$2 == m { f = 1 } END { exit !f }' /proc/mounts 2>/dev/null; then
  sync
  umount -l "$LC" 2>/dev/null
  rmdir "$LC" 2>/dev/null
fi

# 7.
rm -f /etc/udev/rules.d/99-tovikan-ime.rules

# 8. Every top-level patch is the kit's: a list of names once missed some, and a
# patch left beside a later firmware's hash table makes the engine abort xochitl.
# Other extensions' subfolders (chess/) and the hash table stay.
Q=/home/root/xovi/exthome/qt-resource-rebuilder
rm -f "$Q"/*.qmd "$Q/zh_CN.rcc"
rm -rf "$Q/zh_CN"

# 9. The kit's xovi extensions; the rest of xovi stays.
rm -f /home/root/xovi/extensions.d/librarian.so /home/root/xovi/extensions.d/xovi-message-broker.so

# 10. Translations in the root file system.
mount -o remount,rw / 2>/dev/null
for l in zh_CN zh_TW ja ko; do
  rm -f "/usr/share/remarkable/xochitl/translations/reMarkable_$l.qm"
done

# 11.
systemctl daemon-reload 2>/dev/null
udevadm control --reload-rules 2>/dev/null

# 12.
[ -z "${VEYRA_JOB_DIR:-}" ] || echo uninstalled > "$VEYRA_JOB_DIR/outcome"
m "卸载完成" "Uninstall complete"
exit 0
