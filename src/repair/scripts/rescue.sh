# Emergency repair: strips every enhancement so that the tablet starts stock.
# It runs while the tablet is in the middle of booting (often in a short window
# before the boot fails again), so it is quick and may run any number of times.
# No step's failure stops the later ones, so there is no set -e. It deletes no
# user data: what it takes away is renamed or moved into a backup folder, so it
# can be put back by hand.
# shellcheck shell=bash

# A lost link must not end the repair half-way (the /etc copy of a drop-in
# renamed, the root file system's copy not): a write to a closed channel fails
# instead of killing the script, and the hang-up is ignored.
trap '' PIPE HUP

m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { printf '[%s] %s\n' "$(m 紧急修复 rescue)" "$(m "$1" "$2")" 2>/dev/null; }

TS=$(date +%Y%m%d-%H%M%S)

if [ ! -e /etc/version ]; then
  say "这不是 reMarkable 系统 (可能在 Android 模式), 不处理" "Not the reMarkable system (Android mode?), nothing to do"
  exit 0
fi
say "固件 $(cat /etc/version 2>/dev/null), 开始" "firmware $(cat /etc/version 2>/dev/null), starting"

# The service manager reads only *.conf drop-ins: a new name disables one, and
# renaming it back restores it.
# Fails when a drop-in stays active (a read-only file system), after trying all.
disable_dropins() {
  local d=$1/systemd/system/xochitl.service.d n f rc=0
  [ -d "$d" ] || return 0
  for n in zz-tovikan.conf zz-veyra.conf; do
    f=$d/$n
    [ -f "$f" ] || continue
    if mv -f "$f" "$f.rescue-$TS" 2>/dev/null; then
      say "已停用 $f" "disabled $f"
    else
      say "无法停用 $f (文件系统只读?)" "could not disable $f (read-only file system?)"
      rc=1
    fi
  done
  return "$rc"
}
# Set when a layer that the next boot reads still carries an active drop-in.
LEFT=0

# True when a process holds the device open (a system update writing to it).
# Whether the update daemon runs says nothing: it is resident.
busy() {
  local l
  for l in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$l" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}

# 1. Drop-ins of both slots first: they alone can keep the tablet from starting.
mount -o remount,rw / 2>/dev/null
disable_dropins /etc || LEFT=1
LC=/tmp/veyra-rescue-root
mkdir -p "$LC" 2>/dev/null
if mount --bind / "$LC" 2>/dev/null; then
  mount -o remount,rw,bind "$LC" 2>/dev/null
  disable_dropins "$LC/etc" || LEFT=1
  sync
  umount -l "$LC" 2>/dev/null
else
  say "当前槽下层挂不上, 跳过 (本次开机的 /etc 已处理)" "cannot mount the current slot's lower layer, skipping (this boot's /etc is done)"
fi

# A tablet bouncing between its slots carries the drop-in in both; only the
# Paper Pro family (with rootdev) has a second slot.
if command -v rootdev >/dev/null 2>&1; then
  INACTIVE=$(rootdev --inactive 2>/dev/null)
  if [ -n "$INACTIVE" ] && busy "$INACTIVE"; then
    say "另一个槽正在被写入 (系统更新中), 不去碰它" "the other slot is being written (system update), leaving it alone"
  elif [ -n "$INACTIVE" ] && [ -b "$INACTIVE" ]; then
    IN=/tmp/veyra-rescue-inactive
    mkdir -p "$IN" 2>/dev/null
    if mount "$INACTIVE" "$IN" 2>/dev/null; then
      disable_dropins "$IN/etc" || LEFT=1
      sync
      umount "$IN" 2>/dev/null || umount -l "$IN" 2>/dev/null
      say "另一个槽 ($INACTIVE) 已处理" "other slot ($INACTIVE) done"
    else
      say "另一个槽 ($INACTIVE) 挂不上, 跳过" "cannot mount the other slot ($INACTIVE), skipping"
    fi
    rmdir "$IN" 2>/dev/null
  fi
fi
rmdir "$LC" 2>/dev/null

# 2. /home, shared by both slots. Early in a boot the encrypted volume may still
# be unlocking; without /home the drop-ins alone let the tablet start.
for _ in $(seq 1 30); do
  [ -d /home/root/tovikan ] || [ -d /home/root/xovi ] && break
  awk '$2 == "/home" { f = 1 } END { exit !f }' /proc/mounts 2>/dev/null && break
  sleep 1
done
if [ ! -d /home/root ]; then
  say "/home 还没挂好, 跳过这一步" "/home is not mounted yet, skipping this step"
else
  K=/home/root/tovikan
  if [ -e "$K" ]; then
    # The pre-check keeps starting the tablet stock while the fuse is there.
    echo "rescue@$TS" > "$K/.fuse_tripped" 2>/dev/null
    rm -f "$K"/active/*.so 2>/dev/null
    say "已拉熔断并摘下注入" "fuse tripped and injection removed"
  fi
  rm -f /home/root/xovi/exthome/qt-resource-rebuilder/*.qmd 2>/dev/null
  X=/home/root/xovi/extensions.d
  if [ -d "$X" ] && [ -n "$(ls -A "$X" 2>/dev/null)" ]; then
    BK=/home/root/tovik-rescue/$TS
    moved=1
    mkdir -p "$BK/extensions.d" 2>/dev/null || moved=0
    for f in "$X"/* "$X"/.[!.]*; do
      [ -e "$f" ] || [ -L "$f" ] || continue
      mv -f "$f" "$BK/extensions.d/" 2>/dev/null || moved=0
    done
    if [ "$moved" = 1 ]; then say "xovi 扩展已搬到 $BK/extensions.d" "xovi extensions moved to $BK/extensions.d"; fi
  fi
  sync
fi

# 3. Let the change count for this boot too.
systemctl daemon-reload 2>/dev/null
STATE=$(systemctl is-active xochitl 2>/dev/null)
if [ "$STATE" = active ]; then
  say "界面正在运行, 改动下次开机生效" "the UI is running; changes take effect on next boot"
else
  systemctl reset-failed xochitl 2>/dev/null
  systemctl start --no-block xochitl 2>/dev/null
  say "界面状态 $STATE, 已按原厂配置重新启动" "UI state $STATE, restarted with stock configuration"
fi

if [ "$LEFT" = 1 ]; then
  say "未完成: 仍有 drop-in 没能停用 (见上), 下次开机可能仍失败; 请再运行一次紧急修复" \
    "Not finished: a drop-in could not be disabled (see above), so the next boot may still fail; run the emergency repair again"
  [ -z "${VEYRA_JOB_DIR:-}" ] || echo incomplete > "$VEYRA_JOB_DIR/outcome"
  exit 1
fi
[ -z "${VEYRA_JOB_DIR:-}" ] || echo stock > "$VEYRA_JOB_DIR/outcome"
say "完成。设备现在以原厂状态启动; 要恢复中文和Veyra, 等设备正常开机后用助手重新安装" \
  "Done. The device now boots stock; to get Veyra back, reinstall with the assistant once it boots normally"
exit 0
