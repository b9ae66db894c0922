#!/bin/bash
# One boot of a simulated tablet. Runs as PID 1 of fresh mount/PID/UTS namespaces
# (already inside the tablet's network namespace), assembles the tablet's mounts
# the way its early boot does, pivots into the root slot and hands over to /sbin/init.
set -euo pipefail
ST=$1
# shellcheck source=/dev/null
. "$ST/tablet.env"

# Host PID of this process (still the host's /proc here), for exec and reboot.
while read -r key host_pid _; do
  if [ "$key" = NSpid: ]; then echo "$host_pid" > "$ST/pid1"; fi
done < /proc/self/status

mount --make-rprivate /
# /dev of the tablet, made first so that the disks mount under their tablet names;
# the host's /dev is hidden only inside these namespaces.
mount -t tmpfs -o mode=0755,size=1m dev /dev
mknod -m 666 /dev/null c 1 3; mknod -m 666 /dev/zero c 1 5; mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8; mknod -m 666 /dev/urandom c 1 9; mknod -m 666 /dev/tty c 5 0
mkdir -p /dev/pts /dev/shm
ln -s /proc/self/fd /dev/fd
mknod -m 660 /dev/mmcblk0p2 b "${LOOP_A_MM%:*}" "${LOOP_A_MM#*:}"
mknod -m 660 /dev/mmcblk0p3 b "${LOOP_B_MM%:*}" "${LOOP_B_MM#*:}"
mknod -m 660 /dev/mmcblk0p4 b "${LOOP_H_MM%:*}" "${LOOP_H_MM#*:}"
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

# With `tablet fault N home-late S`, PID 1 mounts /home S seconds into the boot
# (an encrypted /home still unlocking); see standins/systemd.
[ -f "$ST/home-late" ] || mount -t ext4 /dev/mmcblk0p4 "$R/home"
mount -t tmpfs -o "mode=1777,size=${TMP_MB}m" tmpfs "$R/tmp"
mount -t tmpfs -o mode=0755,size=16m run "$R/run"
mkdir -p "$R/run/sim"
for f in home-late bootloop; do
  if [ -f "$ST/$f" ]; then cp "$ST/$f" "$R/run/sim/$f"; fi
done

# Host libraries, read-only: the tablet runs the host's binaries.
mount --bind /usr/lib/x86_64-linux-gnu "$R/usr/lib/x86_64-linux-gnu"
mount -o remount,bind,ro "$R/usr/lib/x86_64-linux-gnu"
mount --bind /usr/lib64 "$R/lib64"
mount -o remount,bind,ro "$R/lib64"

# /proc of this PID namespace, with the model's cpuinfo and kernel command line.
mount -t proc proc "$R/proc"
mount --bind "$ST/sys/cpuinfo" "$R/proc/cpuinfo"
BOOT_IMAGE=$(readlink "$R/boot/fitImage.ahab" 2>/dev/null || true)
printf 'root=/dev/mmcblk0p2 rootwait console=ttymxc0,115200 BOOT_IMAGE=%s\n' "${BOOT_IMAGE:-zImage}" > "$ST/sys/cmdline"
mount --bind "$ST/sys/cmdline" "$R/proc/cmdline"

# /sys: the few platform files the tablet's tools read; the boot registers persist.
mount -t tmpfs -o mode=0755,size=1m sysfs "$R/sys"
mkdir -p "$R/sys/class/graphics/fb0" "$R/sys/firmware/devicetree/base" "$R/sys/firmware/sim" \
  "$R/sys/devices/platform/lpgpr" "$R/sys/bus/mmc/devices/mmc0:0001"
printf '%s\n' "$P_RES" > "$R/sys/class/graphics/fb0/virtual_size"
printf '%s\0' "$P_DTMODEL" > "$R/sys/firmware/devicetree/base/model"
printf '%s\n' "$P_ARCH" > "$R/sys/firmware/sim/machine"
if [ "${BOOT_IMAGE:-}" = fitImage.ahab-android ]; then KREL=$P_ANDROID_KREL; else KREL=$P_KREL; fi
printf '%s\n' "$KREL" > "$R/sys/firmware/sim/release"
echo 0 > "$R/sys/bus/mmc/devices/mmc0:0001/boot_part"
mount --bind "$ST/sys/lpgpr" "$R/sys/devices/platform/lpgpr"

mount --move /dev "$R/dev"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$R/dev/pts"
ln -s pts/ptmx "$R/dev/ptmx"
hostname reMarkable

MODE=$(cat "$ST/next-mode" 2>/dev/null || echo normal)
rm -f "$ST/next-mode"

cd "$R"
pivot_root . mnt
umount -l /mnt
export PATH=/usr/bin:/bin:/usr/sbin:/sbin
if [ "$MODE" = android ]; then
  exec env -i PATH="$PATH" TERM=linux /usr/lib/sim/android-init
fi
exec env -i PATH="$PATH" TERM=linux /sbin/init
