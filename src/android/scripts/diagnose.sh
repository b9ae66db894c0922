# shellcheck shell=sh
# Android boot diagnosis: read-only, carries on past every failure; its one mount
# is read-only. Sent as one command line, so it runs in the login shell (POSIX sh).
K=6.12.49+git+f21cbcc9ed9a
L=/sys/devices/platform/lpgpr
sz() { if [ -e "$1" ]; then wc -c < "$1" | tr -d ' '; else echo 0; fi; }
yn() { if [ -e "$1" ]; then echo yes; else echo no; fi; }
okm() { if [ -e "$1" ]; then echo ok; else echo missing; fi; }
rd() { { tr -d '\n' < "$1"; } 2>/dev/null; }
# Lines of FILE matching PATTERN; a missing file counts as none.
cnt() { if [ -f "$2" ]; then grep -c -E -- "$1" "$2" || true; else echo 0; fi; }
names() { for f in "$1"/*; do [ -e "$f" ] && printf '%s ' "${f##*/}"; done; }
nproc_of() { n=0; for c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" = "$1" ] && n=$((n + 1)); done; echo "$n"; }
PID1=$(rd /proc/1/comm)
# Headings and notes in the desktop's language (UI_LANG "en" or Chinese).
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }

echo "== $(m 基本 Basics) =="
echo "fw=$(head -n 1 /etc/version 2>/dev/null)"
echo "pid1=$PID1"
echo "uptime=$(cut -d. -f1 /proc/uptime 2>/dev/null)s"
echo "slot=$(rootdev 2>/dev/null)"
echo "boot_part=$(rd /sys/bus/mmc/devices/mmc0:0001/boot_part)"
echo "errcnt a/b=$(rd $L/roota_errcnt)/$(rd $L/rootb_errcnt)"
echo "secboot=$(rd $L/secboot)"
echo "kernel_link=$(readlink /boot/fitImage.ahab 2>/dev/null)"
echo "android_kernel=$(sz /boot/fitImage.ahab-android)B"
echo "flag=$(if [ -e /.boot-android-mode ]; then echo present; else echo absent; fi)"
echo "init_wrapper=$(cnt boot-android-mode /sbin/init)"
echo "init_ss=$(sz /usr/bin/rm-android-init-ss) bridge=$(sz /usr/bin/rm-epd-bridge) relay=$(sz /usr/bin/rm-touch-relay)"
echo "modules=$(names /lib/modules)"
echo "ashmem=$(cnt ashmem /lib/modules/$K/modules.dep)"
echo "system=$(okm /home/root/android-system/system/bin/init)"
echo "data_sentinel=$(okm /home/root/native-android-data-v1/.paper-expanded-data-v1)"
echo "udhcpd=$(okm /etc/zarivozez/udhcpd-usb.conf)"
echo "root_free=$(df -kP / 2>/dev/null | awk 'END{print $4}')KB"
echo "home_free=$(df -kP /home 2>/dev/null | awk 'END{print $4}')KB"

echo "== $(m "注入套件的熔断 (高级面板消失时看这里)" "The injection kit's fuse (look here when the advanced panel is gone)") =="
T=/home/root/tovikan
echo "fuse_tripped=$(cat $T/.fuse_tripped 2>/dev/null || m 无 none)"
now=$(date +%s)
echo "starts_600s=$(awk -v now="$now" '$1 > now - 600' $T/.starts 2>/dev/null | wc -l | tr -d ' ')"
echo "active_dir=$(names $T/active)"
# The panel's Android button exists only with Veyra installed: without it there
# is nothing to warn about.
if [ -e /home/root/slatehaven/veyra-server ]; then
  echo "veyra_server_launcher=$(cnt boot-android.sh /home/root/slatehaven/veyra-server) $(m " (0 = 后端不含 Android 启动器, 面板 Android 按钮会切槽! 请用助手重装)" " (0 = the backend has no Android launcher, and the panel's Android button switches slots! Reinstall with the assistant)")"
else
  echo "veyra_server_launcher=$(m "未装 Veyra (没有面板的 Android 按钮)" "Veyra is not installed (no panel Android button)")"
fi

echo "== $(m "网络 (Android 模式下才有意义)" "Network (meaningful in Android mode only)") =="
nm=0
for f in /home/root/.config/NetworkManager/system-connections/*.nmconnection; do [ -e "$f" ] && nm=$((nm + 1)); done
wc=$(cnt 'network=' /home/root/.config/remarkable/wifi_networks.conf)
echo "saved_wifi: nmconnection=$nm wifi_networks.conf=$wc$(m " (都为 0 = reMarkable 系统从未连过 Wi-Fi)" " (both 0 = the reMarkable system never joined a Wi-Fi network)")"
if [ -e /run/tovik-wifi.conf ]; then
  echo "tovik-wifi.conf: $(cnt 'network=' /run/tovik-wifi.conf)$(m " 个 network" " networks")"
else
  echo "tovik-wifi.conf: $(m "不存在 (旧版 rm-android-init 或不在 Android 模式)" "missing (an older rm-android-init, or not in Android mode)")"
fi
ip addr 2>/dev/null | grep -E '^[0-9]+: (eth0|wlan0|usb)|inet (10\.|192\.168\.|172\.(1[6-9]|2[0-9]|3[01])\.)' | sed 's/^ *//'
echo "wpa_supplicant_eth0=$(if pgrep -f 'wpa_supplicant.*eth0' >/dev/null 2>&1; then echo running; else echo no; fi)"
for i in eth0 wlan0; do
  wpa_cli -i "$i" status 2>/dev/null | grep -E '^(wpa_state|ssid|ip_address)=' | sed "s/^/$i /"
done
echo "default_route=$(ip route 2>/dev/null | grep '^default' | head -n 1)"
echo "host_ping_223.5.5.5=$(if ping -c 1 -W 2 223.5.5.5 >/dev/null 2>&1; then echo ok; else echo fail; fi)"
grep -iE 'wpa|wlan|eth0' /native-boot.log 2>/dev/null | tail -n 4

echo "== $(m "两个槽 (A/B 都可能装过 Android, 固件也可能不同)" "Both slots (A and B may both have Android, and different firmware)") =="
ROOT=$(tr ' ' '\n' < /proc/cmdline 2>/dev/null | sed -n 's/^root=//p' | head -n 1)
echo "current_root=$ROOT"
slot_keys() { # $1 root of a slot's tree
  echo "fw=$(head -n 1 "$1/etc/version" 2>/dev/null) img=$(sed -n 's/^IMG_VERSION=//p' "$1/etc/os-release" 2>/dev/null | tr -d '"') wrapper=$(cnt boot-android-mode "$1/sbin/init") android_kernel=$(yn "$1/boot/fitImage.ahab-android") init_ss=$(if [ -x "$1/usr/bin/rm-android-init-ss" ]; then echo yes; else echo no; fi) bridge=$(sz "$1/usr/bin/rm-epd-bridge")"
}
echo "this_slot: $(slot_keys "")"
OTHER=""
case "$ROOT" in
  *p2) OTHER=/dev/mmcblk0p3 ;;
  *p3) OTHER=/dev/mmcblk0p2 ;;
esac
# True when a process holds the device open (a system update writing to it).
busy() {
  for l in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$l" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}
if [ -n "$OTHER" ] && busy "$OTHER"; then
  echo "other_slot ($OTHER): $(m "正在被写入 (系统更新中), 跳过" "being written (system update), skipped")"
elif [ -n "$OTHER" ]; then
  M=/tmp/tovik-diag-other
  mkdir -p "$M"
  # noload: a plain read-only mount replays a journal that needs recovery, which
  # writes to the slot.
  if ! grep -q " $M " /proc/mounts && mount -o ro,noload "$OTHER" "$M" 2>/dev/null; then
    echo "other_slot ($OTHER): $(slot_keys "$M") kernel_link=$(readlink "$M/boot/fitImage.ahab" 2>/dev/null)"
    umount "$M" 2>/dev/null
  else
    echo "other_slot ($OTHER): $(m 无法挂载 "cannot be mounted")"
  fi
  rmdir "$M" 2>/dev/null
fi

echo "== $(m "Android 运行状态 (Android 模式下才有意义)" "Android at run time (meaningful in Android mode only)") =="
if [ "$PID1" != systemd ] && [ -d /android ]; then
  uptime
  for p in rm-epd-bridge rm-touch-relay rm-native-controls surfaceflinger zygote64 system_server; do
    echo "$p=$(nproc_of $p)"
  done
  echo "ready display=$(yn /native-display-ready) touch=$(yn /native-touch-ready)"
  echo "input_devices=$(cat /sys/class/input/*/name 2>/dev/null | tr '\n' ';')"
  tail -n 4 /native-touch-relay.log 2>/dev/null
  tail -n 6 /android-data/local/tmp/native-epd-bridge.log 2>/dev/null | cut -c1-200
  echo "zygote_restarts=$(cnt "starting service 'zygote'" /native-kmsg.log)"
  grep -hE 'FATAL|beginning of crash|ANR in' /android-data/local/tmp/*.log 2>/dev/null | tail -n 3 | cut -c1-160
else
  echo "($(m "当前是 reMarkable 模式" "the reMarkable system is running"))"
fi

echo "== boot-android.sh --check =="
sh /home/root/boot-android.sh --check 2>&1

echo "== /native-boot.log $(m 最后一轮 "last start") =="
if [ -f /native-boot.log ]; then
  n=$(grep -n 'native Android boot wrapper started' /native-boot.log | tail -n 1 | cut -d: -f1)
  tail -n +"${n:-1}" /native-boot.log | tail -n 60
else
  echo "($(m "没有 /native-boot.log: Android 内核没起来, 或 init 包装没走 Android 分支" "no /native-boot.log: the Android kernel did not start, or the init wrapper did not take the Android branch"))"
fi

echo "== /native-kmsg.log $(m 摘要 summary) =="
if [ -s /native-kmsg.log ]; then
  sed 's/^[0-9]*,[0-9]*,\([0-9]*\),[^;]*;/[\1] /' /native-kmsg.log |
    grep -iE "Linux version|Machine model|lpspi|lpi2c|elants|rm-android-init|panic|Oops|watchdog|init: Service .zygote|symbol lookup" | tail -n 40
else
  echo "($(m "无内核日志; 下次进 Android 前助手会自动打开采集" "no kernel log; the assistant turns its collection on before the next start of Android"))"
fi
