#!/bin/bash
# One boot of a simulated tablet. Runs in a mount namespace of its own: assembles
# the tablet's disks the way its early boot does, then runs the slot's /sbin/init
# (Debian's systemd, or what an installed init wrapper chooses) as PID 1 of a
# container (systemd-nspawn) in the tablet's network namespace. Returns when that
# boot has ended (a reboot, a power-off, or its PID 1 killed).
set -euo pipefail
ST=$1
# shellcheck source=/dev/null
. "$ST/tablet.env"
rm -f "$ST/pid1"
mount --make-rprivate /

# /dev of this boot: the host's basics and the tablet's disks under their tablet
# names (so that /proc/mounts names them as the tablet does); the host's /dev is
# hidden only inside this namespace.
D=$ST/devtmp
mkdir -p "$D"
mount -t tmpfs -o mode=0755,size=1m dev "$D"
mknod -m 666 "$D/null" c 1 3; mknod -m 666 "$D/zero" c 1 5; mknod -m 666 "$D/full" c 1 7
mknod -m 666 "$D/random" c 1 8; mknod -m 666 "$D/urandom" c 1 9; mknod -m 666 "$D/tty" c 5 0
mknod -m 666 "$D/ptmx" c 5 2
mkdir -p "$D/pts" "$D/shm" "$D/net"
mount --bind /dev/pts "$D/pts"
[ -c /dev/net/tun ] && mknod -m 666 "$D/net/tun" c 10 200
ln -s /proc/self/fd "$D/fd"
mknod -m 660 "$D/mmcblk0p2" b "${LOOP_A_MM%:*}" "${LOOP_A_MM#*:}"
mknod -m 660 "$D/mmcblk0p3" b "${LOOP_B_MM%:*}" "${LOOP_B_MM#*:}"
mknod -m 660 "$D/mmcblk0p4" b "${LOOP_H_MM%:*}" "${LOOP_H_MM#*:}"
mount --move "$D" /dev

R=$ST/mnt
mkdir -p "$R"
# A boot-looping tablet (`tablet fault N bootloop`): the boot loader counts failed
# boots per slot and switches slots after the third, as the Paper Pro's does.
LP=$ST/sys/lpgpr
PART=$(cat "$LP/root_part" 2>/dev/null || echo a)
if [ -f "$ST/bootloop" ] && [ "$P_ROOTDEV" = 1 ] && [ "$(cat "$LP/root${PART}_errcnt" 2>/dev/null || echo 0)" -ge 3 ]; then
  if [ "$PART" = a ]; then PART=b; else PART=a; fi
  echo "$PART" > "$LP/root_part"
  echo 0 > "$LP/root${PART}_errcnt"
fi
if [ "$PART" = b ]; then mount -t ext4 /dev/mmcblk0p3 "$R"; else mount -t ext4 /dev/mmcblk0p2 "$R"; fi

# /etc: overlay whose upper layer lives in memory and is gone at the next boot.
mount -t tmpfs -o mode=0755,size=32m volatile "$R/var/volatile"
mkdir -p "$R/var/volatile/etc-upper" "$R/var/volatile/etc-work"
mount -t overlay overlay -o "lowerdir=$R/etc,upperdir=$R/var/volatile/etc-upper,workdir=$R/var/volatile/etc-work" "$R/etc"
# With `tablet fault N home-late S` a unit inside mounts /home S seconds into the boot.
[ -f "$ST/home-late" ] || mount -t ext4 /dev/mmcblk0p4 "$R/home"
mount -t tmpfs -o "mode=1777,size=${TMP_MB}m" tmpfs "$R/tmp"
# The Debian tree's libraries, read-only (lib/mkroot.sh).
mount --bind "$LIBS" "$R/usr/lib/x86_64-linux-gnu"
mount -o remount,bind,ro "$R/usr/lib/x86_64-linux-gnu"

# What this boot shows of the model: /run/sim inside (lib/inside.sh binds the
# /proc files before the init starts) and the few /sys files the tablet's tools read.
B=$ST/boot
rm -rf "$B"
mkdir -p "$B/sim" "$B/firmware/devicetree/base" "$B/firmware/sim" "$B/class/graphics/fb0" "$B/bus/mmc/devices/mmc0:0001"
for f in home-late bootloop; do
  if [ -f "$ST/$f" ]; then cp "$ST/$f" "$B/sim/$f"; fi
done
cp "$ST/sys/cpuinfo" "$B/sim/cpuinfo"
BOOT_IMAGE=$(readlink "$R/boot/fitImage.ahab" 2>/dev/null || true)
printf 'root=/dev/mmcblk0p2 rootwait console=ttymxc0,115200 BOOT_IMAGE=%s\n' "${BOOT_IMAGE:-zImage}" > "$B/sim/cmdline"
printf '%s\n' "$P_RES" > "$B/class/graphics/fb0/virtual_size"
printf '%s\0' "$P_DTMODEL" > "$B/firmware/devicetree/base/model"
printf '%s\n' "$P_ARCH" > "$B/firmware/sim/machine"
if [ "${BOOT_IMAGE:-}" = fitImage.ahab-android ]; then KREL=$P_ANDROID_KREL; else KREL=$P_KREL; fi
printf '%s\n' "$KREL" > "$B/firmware/sim/release"
echo 0 > "$B/bus/mmc/devices/mmc0:0001/boot_part"

MODE=$(cat "$ST/next-mode" 2>/dev/null || echo normal)
rm -f "$ST/next-mode"
if [ "$MODE" = android ]; then INIT=/usr/lib/sim/android-init; else INIT=/sbin/init; fi

# A cgroup of its own for this tablet's container (in every hierarchy systemd
# uses): the container's systemd manages the subtree, and two tablets must not
# share one.
for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [ -f "$h/cgroup.procs" ] || continue
  mkdir -p "$h/veyra-sim/$NETNS"
  echo $$ > "$h/veyra-sim/$NETNS/cgroup.procs"
  [ "$h" = /sys/fs/cgroup ] && break   # the unified hierarchy alone
done

# Not `-b`: the tablet's /sbin/init is what boots (an init wrapper may be there).
systemd-nspawn --quiet --directory="$R" --keep-unit --register=no --hostname=reMarkable \
  --network-namespace-path="/run/netns/$NETNS" --console=read-only \
  --resolv-conf=off --timezone=off --link-journal=no --kill-signal=SIGRTMIN+3 \
  --bind=/dev/mmcblk0p2 --bind=/dev/mmcblk0p3 --bind=/dev/mmcblk0p4 \
  --bind-ro="$B/sim:/run/sim" --bind-ro="$B/firmware:/sys/firmware" --bind-ro="$B/class:/sys/class" \
  --bind-ro="$B/bus:/sys/bus" --tmpfs=/sys/devices/platform:mode=0755 \
  --bind="$ST/sys/lpgpr:/sys/devices/platform/lpgpr" \
  --setenv=PATH=/usr/bin:/bin:/usr/sbin:/sbin --setenv=TERM=linux \
  /usr/lib/sim/inside boot "$INIT" &
NSPAWN=$!
echo "$NSPAWN" > "$ST/nspawn.pid"
# The container's PID 1 by its host PID, for exec, reboot and stop: the child of
# nspawn that is PID 1 of a namespace of its own.
me=$(readlink /proc/self/ns/pid)
for _ in $(seq 1 300); do
  for c in $(pgrep -P "$NSPAWN" 2>/dev/null); do
    [ "$(readlink "/proc/$c/ns/pid" 2>/dev/null)" != "$me" ] || continue
    if awk '$1 == "NSpid:" && $NF == 1 {found=1} END {exit !found}' "/proc/$c/status" 2>/dev/null; then
      echo "$c" > "$ST/pid1"
      break 2
    fi
  done
  kill -0 "$NSPAWN" 2>/dev/null || break
  sleep 0.05
done
rc=0
wait "$NSPAWN" || rc=$?
rm -f "$ST/pid1" "$ST/nspawn.pid"
echo "$(date +%T) boot ended (nspawn exit $rc)"
