#!/bin/sh
# The simulator's side inside a tablet (installed as /usr/lib/sim/inside): the
# first PID 1 of each boot, and the boot-fault units; /run/sim holds what the
# host chose for this boot (lib/boot.sh).
lp=/sys/devices/platform/lpgpr
case "$1" in
  boot)
    # procfs takes no files from outside: the model's cpuinfo and kernel command
    # line are bound over the host's before the init (or an init wrapper that
    # reads the command line) starts.
    mount --bind /run/sim/cpuinfo /proc/cpuinfo
    mount --bind /run/sim/cmdline /proc/cmdline
    shift
    exec "$@" ;;
  home-late)
    # An encrypted /home slow to unlock: mounted this many seconds into the boot.
    sleep "$(cat /run/sim/home-late)"
    mount -t ext4 /dev/mmcblk0p4 /home ;;
  bootloop)
    # When xochitl is not running this many seconds into the boot, its start
    # counts as timed out: the emergency target reboots and the slot's error
    # counter grows (the boot loader switches slots at 3; lib/boot.sh). A boot
    # that reaches the interface clears the counter.
    sleep "$(cat /run/sim/bootloop)"
    part=$(cat "$lp/root_part" 2>/dev/null || echo a)
    # Running means running a second later under the same PID: a crash-looping
    # xochitl passes through "active" between its restarts.
    a1=$(systemctl is-active xochitl 2>/dev/null); p1=$(systemctl show -p MainPID --value xochitl 2>/dev/null)
    sleep 1
    a2=$(systemctl is-active xochitl 2>/dev/null); p2=$(systemctl show -p MainPID --value xochitl 2>/dev/null)
    if [ "$a1" = active ] && [ "$a2" = active ] && [ "$p1" = "$p2" ]; then
      echo 0 > "$lp/root${part}_errcnt"
    else
      echo $(( $(cat "$lp/root${part}_errcnt" 2>/dev/null || echo 0) + 1 )) > "$lp/root${part}_errcnt"
      echo "xochitl.service: Job xochitl.service/start timed out." | systemd-cat -t systemd -p err
      echo "Reached target Emergency Mode." | systemd-cat -t systemd
      systemctl reboot --no-block
    fi ;;
  *) echo "usage: inside boot INIT|home-late|bootloop" >&2; exit 2 ;;
esac
