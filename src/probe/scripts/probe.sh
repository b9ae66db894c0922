# Reads the tablet's state and prints it as key=value lines. Changes nothing.
# Every error goes to /dev/null: a missing file or tool gives an empty value and
# never stops the script. Runs under the tablet's login shell (bash or BusyBox).
# shellcheck shell=sh

# File values are single lines; reading only the first keeps a stray line in a
# file from posing as another key.
first() { head -n 1 "$1" 2>/dev/null; }

echo "arch=$(uname -m 2>/dev/null)"
echo "fw=$(first /etc/version | tr -d '[:space:]')"
echo "img=$(sed -n 's/^IMG_VERSION=//p' /etc/os-release 2>/dev/null | head -n 1 | tr -d '"[:space:]')"
echo "dtmodel=$(tr -d '\000' 2>/dev/null </proc/device-tree/model)"
echo "res=$(first /sys/class/graphics/fb0/virtual_size)"
echo "slot=$(rootdev 2>/dev/null)"
echo "next=$(rootdev --next-boot 2>/dev/null)"
echo "erra=$(first /sys/devices/platform/lpgpr/roota_errcnt)"
echo "errb=$(first /sys/devices/platform/lpgpr/rootb_errcnt)"
echo "secboot=$(first /sys/devices/platform/lpgpr/secboot)"
grep -qF ' atomics' /proc/cpuinfo 2>/dev/null && echo "lse=1"
echo "rootfree=$(df -kP / 2>/dev/null | tail -n 1 | awk '{print $4}')"
echo "homefree=$(df -kP /home 2>/dev/null | tail -n 1 | awk '{print $4}')"
[ -e /home/root/xovi/xovi.so ] && [ -e /home/root/xovi/extensions.d/qt-resource-rebuilder.so ] && echo "xovi=1"
[ -d /home/root/tovikan/bin ] && echo "tovik=1"
echo "tovikfw=$(first /home/root/tovikan/.last_fw_version)"
echo "veyraver=$(first /home/root/tovikan/.veyra_version)"
echo "langpackver=$(first /home/root/tovikan/.langpack_version)"
echo "androidver=$(first /home/root/tovikan/.android_version)"
[ -e /home/root/tovikan/veyra/shell/Veyra.qml ] && [ -e /home/root/tovikan/veyra/.primary ] && echo "veyra=1"

# In Android mode PID 1 is not systemd and systemctl must not be asked.
pid1=$(first /proc/1/comm)
if [ "$pid1" = systemd ]; then
  systemctl is-active slatehaven >/dev/null 2>&1 && echo "veyraactive=1"
  systemctl is-active xochitl >/dev/null 2>&1 && echo "xochitl=1"
fi
[ -d /android ] && [ "$pid1" != systemd ] && echo "androidmode=1"
grep -qF boot-android-mode /sbin/init 2>/dev/null && echo "initwrap=1"

# Other tools' drop-ins that replace xochitl's start command. A bare
# "ExecStart=" only clears it, and our own drop-ins are not foreign.
foreign=""
for f in /etc/systemd/system/xochitl.service.d/*.conf; do
  [ -f "$f" ] || continue
  name=${f##*/}
  case $name in
    tovikan.conf | zz-tovikan.conf | zz-veyra.conf) continue ;;
  esac
  grep -Eq '^[[:space:]]*ExecStart=[^[:space:]]' "$f" 2>/dev/null && foreign="$foreign $name"
done
echo "foreign=$foreign"

[ -e /boot/fitImage.ahab-android ] && [ -x /usr/bin/rm-android-init-ss ] && echo "android=1"
