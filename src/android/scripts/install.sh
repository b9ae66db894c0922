#!/bin/bash
# Single-slot Android install on the Paper Pro Move. Reads the files that the
# desktop unpacked into $STAGE and lays them into the current slot's root file
# system and /home. Stops at the first failing command; every replaced file is
# written under a temporary name and moved into place. REPLACE_SYSTEM=1 unpacks
# the Android system again even when one is on the tablet.
set -e
# A lost link must not stop it between two steps; run as a device job it writes
# to its journal, and it undoes itself when the session that asked for it is gone.
trap '' PIPE HUP
STAGE=${STAGE:-/tmp/tovik-android-stage}
REPLACE_SYSTEM=${REPLACE_SYSTEM:-0}
S=/home/root/android-system
LOWER=/tmp/tovik-lower

# Every line for the user in the desktop's language (UI_LANG "en" or Chinese).
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }
fail() { echo "  ✗ $(m "$1" "$2")"; exit 1; }
MT=""
STEP=0

# Says so when a file system the install writes is (nearly) full.
disk_full() {
  local fs free
  for fs in / /home /tmp; do
    free=$(df -kP "$fs" 2>/dev/null | awk 'END { print $4 }')
    if [ -n "$free" ] && [ "$free" -lt 1024 ]; then
      say "  ✗ 磁盘已满: $fs 只剩 ${free} KB" "  ✗ disk full: $fs has ${free} KB left"
    fi
  done
}

# Takes back what this run laid down, when the tablet had no Android before it:
# kernel, modules, host programs, the /etc files in both layers, mount points,
# the wrapper (the stock link goes back) and the launcher. The system and data
# in /home stay for a later install to use.
undo_fresh() {
  local E
  if [ "$STEP" -ge 7 ] && { [ -e /sbin/init.systemd-orig ] || [ -L /sbin/init.systemd-orig ]; }; then
    mv -f /sbin/init.systemd-orig /sbin/init && sync
  fi
  rm -f /home/root/boot-android.sh /home/root/boot-android.sh.new /boot/fitImage.ahab-android \
    /boot/fitImage.ahab-android.new /home/root/propset /home/root/propset.new
  for b in rm-android-init-ss rm-touch-relay rm-epd-bridge rm-native-controls rm-wifi-config; do
    rm -f "/usr/bin/$b" "/usr/bin/$b.new"
  done
  [ -z "${MODNAME:-}" ] || rm -rf "/lib/modules/$MODNAME"
  while mountpoint -q "$LOWER" 2>/dev/null; do umount -l "$LOWER" || break; done
  mkdir -p "$LOWER" && mount --bind / "$LOWER" && mount -o remount,bind,rw "$LOWER"
  # The memory layer first, while the overlay's view of the folder is current.
  for E in /etc "$LOWER/etc"; do
    [ -d "$E" ] || continue
    rm -f "$E/zarivozez/udhcpd-usb.conf" "$E/zarivozez/udhcpd-usb1.conf" "$E/zarivozez/stock-kernel" \
      "$E/systemd/system/android-kernel-revert.service" \
      "$E/systemd/system/sysinit.target.wants/android-kernel-revert.service"
    rmdir "$E/zarivozez" 2>/dev/null
  done
  sync
  umount -l "$LOWER" 2>/dev/null
  rmdir "$LOWER" 2>/dev/null
  systemctl daemon-reload 2>/dev/null
  rmdir /android /android-data 2>/dev/null
  [ "${DATA_NEW:-0}" = 1 ] && rm -rf /home/root/native-android-data-v1
  sync
}

# On every end but success: no half-written tree where /home's notebooks live or
# in the memory-backed /tmp, no staging folder; a first install is taken back.
on_exit() {
  local rc=$?
  [ "$rc" = 0 ] && return 0
  set +e
  disk_full
  # Interrupted between the two renames of the swap: the old system goes back.
  if [ ! -e "$S" ] && [ -e "$S.old" ]; then mv "$S.old" "$S"; fi
  rm -rf "$S.new" "$S.new.top" "$S.old" /sbin/init.new
  [ -z "$MT" ] || rm -rf "$MT"
  rm -rf "$STAGE"
  if [ "$STEP" -ge 1 ] && [ "${FRESH:-0}" = 1 ]; then
    undo_fresh
    say "  ↩ 已撤销本次安装已做的步骤 (内核/模块/宿主程序/etc 文件/挂载点/init 包装), 设备仍是原厂启动" \
      "  ↩ Took back the steps this install had done (kernel, modules, host programs, /etc files, mount points, init wrapper); the tablet still starts stock"
    [ -z "${VEYRA_JOB_DIR:-}" ] || echo undone > "$VEYRA_JOB_DIR/outcome"
  elif [ "$STEP" -ge 1 ]; then
    say "  · 之前已装的 Android 部件保留 (部分已更新), 出厂链接未动, 设备仍以 reMarkable 系统启动" \
      "  · The Android parts installed before stay (some updated); the stock link is untouched and the tablet still starts the reMarkable system"
    [ -z "${VEYRA_JOB_DIR:-}" ] || echo failed > "$VEYRA_JOB_DIR/outcome"
  fi
  return "$rc"
}
trap on_exit EXIT

# True when the session that asked for this job is gone (Cancel, lost link).
session_gone() {
  local f
  [ -n "${VEYRA_JOB_DIR:-}" ] || return 1
  f=$(cat "$VEYRA_JOB_DIR/follower" 2>/dev/null) || return 1
  ! kill -0 "$f" 2>/dev/null
}
step() {
  if session_gone; then fail "连接已断开或已取消, 撤销安装" "the link is gone or the install was cancelled; taking it back"; fi
  STEP=$1
  say "$2" "$3"
}

# --- 0. preconditions
[ -d "$STAGE" ] || fail "暂存目录 $STAGE 不存在" "the staging folder $STAGE does not exist"
[ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] ||
  fail "当前不是 reMarkable 系统 (PID1 非 systemd), 请先回原厂系统" \
    "this is not the reMarkable system (PID 1 is not systemd); return to the stock system first"
STOCK=$(readlink /boot/fitImage.ahab 2>/dev/null || true)
if [ -z "$STOCK" ] || [ "$STOCK" = fitImage.ahab-android ]; then
  fail "无法确定出厂内核 (/boot/fitImage.ahab -> '$STOCK')" "cannot tell the stock kernel (/boot/fitImage.ahab -> '$STOCK')"
fi
[ -f "/boot/$STOCK" ] || fail "出厂内核文件 /boot/$STOCK 不存在" "the stock kernel file /boot/$STOCK does not exist"
say "  出厂内核: $STOCK" "  stock kernel: $STOCK"
mount -o remount,rw / 2>/dev/null || true
# What an earlier run cut by a power loss left under temporary names goes first:
# nothing reads them, but the system tree alone is gigabytes on /home.
if [ ! -e "$S" ] && [ -e "$S.old" ]; then mv "$S.old" "$S"; fi
rm -rf "$S.new" "$S.new.top" "$S.old" /sbin/init.new /boot/fitImage.ahab-android.new \
  /home/root/boot-android.sh.new /home/root/propset.new
for b in rm-android-init-ss rm-touch-relay rm-epd-bridge rm-native-controls rm-wifi-config; do rm -f "/usr/bin/$b.new"; done
# A tablet without any Android part gets everything taken back on failure.
FRESH=0
if [ ! -e /boot/fitImage.ahab-android ] && [ ! -e /sbin/init.systemd-orig ] && [ ! -L /sbin/init.systemd-orig ] &&
  [ ! -e /etc/systemd/system/android-kernel-revert.service ]; then
  FRESH=1
fi

# @STOCK_KERNEL@ stands for the stock kernel's file name in the templates; the
# name is a replacement text of sed, where \, & and the delimiter are special.
STOCK_SED=$(printf '%s' "$STOCK" | sed 's/[\\|&]/\\&/g')
fill_template() { sed "s|@STOCK_KERNEL@|$STOCK_SED|g" "$1"; }

step 1 "  → 1/8 内核" "  → 1/8 kernel"
cp "$STAGE/fitImage.ahab-android" /boot/fitImage.ahab-android.new
sync
mv /boot/fitImage.ahab-android.new /boot/fitImage.ahab-android

step 2 "  → 2/8 内核模块" "  → 2/8 kernel modules"
MT=$(mktemp -d /tmp/tovik-mod.XXXXXX)
tar -xzf "$STAGE/modules.tar.gz" -C "$MT"
DEP=$(find "$MT" -name modules.dep | head -n 1)
[ -n "$DEP" ] || { rm -rf "$MT"; fail "模块包里没有 modules.dep" "the modules package has no modules.dep"; }
TREE=$(dirname "$DEP")
MODNAME=$(basename "$TREE")
rm -rf "/lib/modules/$MODNAME"
mv "$TREE" "/lib/modules/$MODNAME"
rm -rf "$MT"
# The package's extra/ modules (ashmem_linux among them) need a table built here.
depmod "$MODNAME" 2>/dev/null || depmod -b / "$MODNAME" 2>/dev/null || true
NKO=$(find "/lib/modules/$MODNAME" -name '*.ko*' | wc -l)
NASH=$(grep -c ashmem "/lib/modules/$MODNAME/modules.dep" 2>/dev/null || true)
say "    /lib/modules/$MODNAME: $NKO 个模块, ashmem=${NASH:-0}" "    /lib/modules/$MODNAME: $NKO modules, ashmem=${NASH:-0}"

step 3 "  → 3/8 宿主二进制" "  → 3/8 host programs"
for b in rm-android-init-ss rm-touch-relay rm-epd-bridge rm-native-controls rm-wifi-config; do
  [ -f "$STAGE/$b" ] || fail "安装包缺 $b" "the bundle lacks $b"
  cp "$STAGE/$b" "/usr/bin/$b.new"
  chmod 0755 "/usr/bin/$b.new"
  mv "/usr/bin/$b.new" "/usr/bin/$b"
done
cp "$STAGE/propset" /home/root/propset.new
chmod 0755 /home/root/propset.new
mv /home/root/propset.new /home/root/propset

step 4 "  → 4/8 rootfs 下层 /etc (Android 模式没有 overlay, 必须写到 ext4 本体)" \
  "  → 4/8 /etc of the root file system's lower layer (Android mode has no overlay: written to the ext4 itself)"
# A run that failed half-way may have left the bind mounted: detach until none is left.
while mountpoint -q "$LOWER" 2>/dev/null; do umount -l "$LOWER" || break; done
mkdir -p "$LOWER"
mount --bind / "$LOWER"
mount -o remount,bind,rw "$LOWER"
for E in "$LOWER/etc" /etc; do
  mkdir -p "$E/zarivozez" "$E/systemd/system/sysinit.target.wants"
  cp "$STAGE/udhcpd-usb.conf" "$E/zarivozez/udhcpd-usb.conf"
  if [ -f "$STAGE/udhcpd-usb1.conf" ]; then cp "$STAGE/udhcpd-usb1.conf" "$E/zarivozez/udhcpd-usb1.conf"; fi
  fill_template "$STAGE/android-kernel-revert.service.tmpl" > "$E/systemd/system/android-kernel-revert.service"
  ln -sfn /etc/systemd/system/android-kernel-revert.service \
    "$E/systemd/system/sysinit.target.wants/android-kernel-revert.service"
  # The uninstall points the kernel link back at this name, never at a guess.
  printf '%s\n' "$STOCK" > "$E/zarivozez/stock-kernel"
done
sync
umount -l "$LOWER" 2>/dev/null || true
rmdir "$LOWER" 2>/dev/null || true
systemctl daemon-reload

step 5 "  → 5/8 挂载点与扩展数据目录" "  → 5/8 mount points and the data folder"
mkdir -p /android /android-data
chmod 0755 /android /android-data
D=/home/root/native-android-data-v1
DATA_NEW=0
[ -e "$D" ] || DATA_NEW=1
mkdir -p "$D"
chmod 0771 "$D"
if [ ! -e "$D/.paper-expanded-data-v1" ]; then
  echo "provisioned $(date -u +%FT%TZ) tovik-desktop" > "$D/.paper-expanded-data-v1"
fi

step 6 "  → 6/8 Android 系统 (/home/root/android-system)" "  → 6/8 Android system (/home/root/android-system)"
if [ -f "$STAGE/android-system.tar.gz" ]; then
  if [ -d "$S" ] && [ "$REPLACE_SYSTEM" != 1 ]; then
    say "    已存在, 保留 (勾选'覆盖 Android 系统'可重装)" "    already there, kept (tick 'Replace the Android system' to install it again)"
  else
    rm -rf "$S.new"
    mkdir -p "$S.new"
    tar -xzf "$STAGE/android-system.tar.gz" -C "$S.new" --numeric-owner
    # The package root may be android-system/ or may hold system/ directly.
    if [ -d "$S.new/android-system" ] && [ ! -e "$S.new/system" ]; then
      mv "$S.new/android-system" "$S.new.top"
      rmdir "$S.new"
      mv "$S.new.top" "$S.new"
    fi
    [ -e "$S.new/system/bin/init" ] || { rm -rf "$S.new"; fail "Android 系统包里没有 system/bin/init" "the Android system package has no system/bin/init"; }
    rm -rf "$S.old"
    if [ -e "$S" ]; then mv "$S" "$S.old"; fi
    mv "$S.new" "$S"
    rm -rf "$S.old"
    say "    已解包" "    unpacked"
  fi
else
  [ -e "$S/system/bin/init" ] ||
    fail "安装包不含 Android 系统包, 设备上也没有 /home/root/android-system" \
      "the bundle has no Android system package, and the device has no /home/root/android-system"
  say "    安装包不含系统包, 沿用设备上已有的" "    the bundle has no system package; the one on the device stays in use"
fi

step 6 "  → 6b/8 Android 系统内的两处修补 (幂等)" "  → 6b/8 fixes inside the Android system (repeatable)"
# 1. The system's memfd self-heal turns sys.use_memfd back on whenever ashmem
#    shows up late, and apps then crash at once; ashmem comes from the host here.
PFD=$S/vendor/bin/post-fs-data.redroid.sh
if [ -f "$PFD" ] && grep -q '^\[ -c /dev/ashmem \] || setprop sys.use_memfd 1' "$PFD"; then
  sed -i 's@^\[ -c /dev/ashmem \] || setprop sys.use_memfd 1@# [tovik] memfd 自愈已关闭 (ashmem 由宿主 modprobe 提供)\n# &@' "$PFD"
fi
TUN=$S/system/bin/paper-tuning.sh
if [ -f "$TUN" ]; then
  # 2. /dev/ashmem is created 0600; apps' CursorWindow allocation needs it open.
  if ! grep -q 'chmod 666 /dev/ashmem' "$TUN"; then
    sed -i '1a # [tovik] ashmem 节点权限兜底 (CursorWindow 分配失败 = 微信读书秒退)\n[ -c /dev/ashmem ] \&\& chmod 666 /dev/ashmem' "$TUN"
  fi
  # 3. The default connectivity probe is unreachable in mainland China, and
  #    Android then leaves the Wi-Fi unused.
  if ! grep -q 'captive_portal_http_url' "$TUN"; then
    {
      echo
      echo "# [tovik] 联网探测换国内可达 URL"
      echo "/system/bin/settings put global captive_portal_http_url http://connect.rom.miui.com/generate_204"
      echo "/system/bin/settings put global captive_portal_https_url https://connect.rom.miui.com/generate_204"
      echo "/system/bin/settings put global captive_portal_fallback_url http://www.qualcomm.cn/generate_204"
    } >> "$TUN"
  fi
  # 4. A single settings write could fail silently and the screen went dark:
  #    write, read back, retry.
  if ! grep -q 'put_verified' "$TUN"; then
    # shellcheck disable=SC2016  # the lines are written for the tuning script
    sed -i \
      -e 's|^\$S put system screen_off_timeout 2147483647$|put_verified() { n=0; while [ $n -lt 20 ]; do n=$((n+1)); $S put "$1" "$2" "$3" >/dev/null 2>\&1; [ "$($S get "$1" "$2" 2>/dev/null)" = "$3" ] \&\& { echo "ok $1 $2=$3"; return 0; }; [ $n -lt 20 ] \&\& sleep 3; done; echo "FAIL $1 $2"; return 1; }\nput_verified system screen_off_timeout 2147483647|' \
      -e 's|^\$S put secure sleep_timeout -1$|put_verified secure sleep_timeout -1|' \
      -e 's|^\$S put global stay_on_while_plugged_in 3$|put_verified global stay_on_while_plugged_in 3|' \
      "$TUN"
  fi
fi
# 5. Android's media scan of /home/root (the whole system tree) at start-up
#    delays input enumeration until the touch screen is missed.
[ -e /home/root/.nomedia ] || : > /home/root/.nomedia
# 6. A touch screen missed at start stays missed: check once per start whether
#    the relay's input device is there and restart the framework once if not.
if [ -d "$S/system/bin" ]; then
  cat > "$S/system/bin/paper-touchheal.sh" <<'HEAL'
#!/system/bin/sh
# [tovik] touch self-heal: once per start, restart the framework when the host's
# touch relay is missing from the input devices.
[ "$(getprop paper.touchheal.done)" = 1 ] && exit 0
sleep 25
n=$(dumpsys input | grep -c "rm Android touch relay")
setprop paper.touchheal.done 1
if [ "$n" = 0 ]; then
  log -t paper-touchheal "touch relay not registered, restarting framework"
  echo "$(date) relay missing, restarting framework" >> /data/local/tmp/paper-touchheal.log
  stop
  sleep 3
  start
else
  echo "$(date) touch relay ok" >> /data/local/tmp/paper-touchheal.log
fi
HEAL
  chmod 0755 "$S/system/bin/paper-touchheal.sh"
  mkdir -p "$S/system/etc/init"
  cat > "$S/system/etc/init/paper-touchheal.rc" <<'RC'
# [tovik] touch self-heal, once per start
service paper-touchheal /system/bin/sh /system/bin/paper-touchheal.sh
    class late_start
    user root
    group root log
    oneshot
    disabled

on property:sys.boot_completed=1
    start paper-touchheal
RC
  chmod 0644 "$S/system/etc/init/paper-touchheal.rc"
fi
# 7. Summary; a missing file counts as no lines.
lines() { if [ -f "$2" ]; then grep -c -- "$1" "$2" || true; else echo 0; fi; }
say "    paper-tuning 亮屏加固: $(lines 'put_verified' "$TUN") 处" \
  "    paper-tuning screen-on hardening: $(lines 'put_verified' "$TUN") places"
say "    post-fs-data 自愈: $(lines '^# \[ -c /dev/ashmem' "$PFD") 处已关; paper-tuning chmod: $(lines 'chmod 666 /dev/ashmem' "$TUN")" \
  "    post-fs-data self-heal: $(lines '^# \[ -c /dev/ashmem' "$PFD") turned off; paper-tuning chmod: $(lines 'chmod 666 /dev/ashmem' "$TUN")"
if [ -e /home/root/.nomedia ]; then NOMEDIA=$(m 有 yes); else NOMEDIA=$(m 无 no); fi
if [ -f "$S/system/bin/paper-touchheal.sh" ]; then TOUCHHEAL=$(m 已装 installed); else TOUCHHEAL=$(m 无 no); fi
say "    媒体库跳过标记: $NOMEDIA; 触摸自愈: $TOUCHHEAL" "    media scan skip marker: $NOMEDIA; touch self-heal: $TOUCHHEAL"

step 7 "  → 7/8 /sbin/init 包装" "  → 7/8 /sbin/init wrapper"
if [ -L /sbin/init ] && [ ! -e /sbin/init.systemd-orig ] && [ ! -L /sbin/init.systemd-orig ]; then
  cp -P /sbin/init /sbin/init.systemd-orig
fi
[ -e /sbin/init.systemd-orig ] || [ -L /sbin/init.systemd-orig ] || fail "/sbin/init 不是 symlink 且没有备份, 拒绝覆盖" "/sbin/init is no symlink and has no backup; not overwriting it"
fill_template "$STAGE/init-wrapper.tmpl.sh" > /sbin/init.new
chmod 0755 /sbin/init.new
sh -n /sbin/init.new || { rm -f /sbin/init.new; fail "init 包装语法错误" "the init wrapper has a syntax error"; }
grep -q 'exec /lib/systemd/systemd' /sbin/init.new || { rm -f /sbin/init.new; fail "init 包装缺 systemd 回落路径" "the init wrapper lacks the way back to systemd"; }
# The next boot runs this file: its bytes on the disk before its name.
sync
mv /sbin/init.new /sbin/init
sync

step 8 "  → 8/8 启动器与自检" "  → 8/8 launcher and self-check"
cp "$STAGE/boot-android.sh" /home/root/boot-android.sh.new
chmod 0755 /home/root/boot-android.sh.new
mv /home/root/boot-android.sh.new /home/root/boot-android.sh
sync
sh /home/root/boot-android.sh --check
if session_gone; then fail "连接已断开或已取消, 撤销安装" "the link is gone or the install was cancelled; taking it back"; fi
rm -rf "$STAGE"
[ -z "${VEYRA_JOB_DIR:-}" ] || echo installed > "$VEYRA_JOB_DIR/outcome"
SLOT=$(rootdev 2>/dev/null || true)
say "  ✓ 单槽 Android 安装完成 (本槽 $SLOT, 出厂链接仍指向 $STOCK)" \
  "  ✓ Single-slot Android installed (this slot $SLOT; the stock link still points at $STOCK)"
