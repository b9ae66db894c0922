# Diagnostics report: what a developer needs to tell why the tablet does not
# start, why it switched boot slots and why Veyra disappeared.
# Strictly read-only: the other slot is mounted read-only and unmounted again, no
# notes are read, and xochitl.conf (it holds the account's credentials) is never
# opened. Nothing stops the script: every read that may fail has a fallback.
# head and tail always get -n: from firmware 3.29 on, BusyBox 1.37 refuses "head -5".
# shellcheck shell=bash

P=/sys/devices/platform/lpgpr
R=/home/root/tovikan
S=/etc/systemd/system
KEY='xochitl|watchdog|emergency|Failed|failed|error|panic|segfault|SIGILL|SIGSEGV|core|Killed|precheck|fw-upgrade|tovik|xovi|qmldiff|home.mount|lpgpr|errcnt|sanity|start request repeated|start-limit|Rebooting|reboot|Reached target|Dependency'

sec() { printf '\n======== %s ========\n' "$*"; }
kv() { printf '%-22s %s\n' "$1" "$2"; }
# A file's content, or 无 when there is none.
show() { if [ -f "$1" ]; then cat "$1" 2>/dev/null; else echo 无; fi; }
# The names in a folder on one line, or 无 when it is missing or empty.
names() {
  local n="" f
  for f in "$1"/* "$1"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    n="$n${f##*/} "
  done
  echo "${n:-无}"
}
# Starts in the start log less than 600 seconds old (its first field is a Unix time).
recent_starts() {
  [ -f "$R/.starts" ] || { echo 0; return; }
  awk -v now="$(date +%s)" '$1 ~ /^[0-9]+$/ && now - $1 < 600 { n++ } END { print n + 0 }' "$R/.starts" 2>/dev/null
}
# True when a process holds the device open (a system update writing to that slot).
busy() {
  local l
  for l in /proc/[0-9]*/fd/*; do
    [ "$(readlink "$l" 2>/dev/null)" = "$1" ] && return 0
  done
  return 1
}
osrel() { sed -n "s/^$1=//p" "$2" 2>/dev/null | head -n 1 | tr -d '"'; }
dropins() { # folder: its listing, then each file's path and content
  ls -la "$1/" 2>&1
  local f
  for f in "$1"/*; do
    [ -f "$f" ] || continue
    echo "--- $f"
    cat "$f" 2>/dev/null
  done
}
free_kb() { df -kP "$1" 2>/dev/null | tail -n 1 | awk '{print $4}'; }

sec 基本
kv 时间 "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
kv 已开机 "$(cut -d. -f1 /proc/uptime 2>/dev/null) 秒"
kv 机型 "$( { tr -d '\000' </sys/firmware/devicetree/base/model; } 2>/dev/null)"
kv 固件 "$(cat /etc/version 2>/dev/null)"
kv 系统版本 "$(osrel IMG_VERSION /etc/os-release)"
kv 底层系统 "$(osrel VERSION /etc/os-release)"
kv 内核 "$(uname -r 2>/dev/null)"
kv 当前槽 "$(cat "$P/root_part" 2>/dev/null) ($(rootdev 2>/dev/null))"
kv 另一个槽 "$(rootdev --inactive 2>/dev/null)"
kv 错误计数 "a=$(cat "$P/roota_errcnt" 2>/dev/null) b=$(cat "$P/rootb_errcnt" 2>/dev/null)"
kv 系统更新状态 "swu_status=$(cat "$P/swu_status" 2>/dev/null) swu_applied=$(cat "$P/swu_applied" 2>/dev/null)"
kv 空间剩余 "/ $(free_kb /)KB, /home $(free_kb /home)KB"
if awk '$2 == "/home" { f = 1 } END { exit !f }' /proc/mounts 2>/dev/null; then kv /home 已挂载; else kv /home 未挂载; fi

sec "当前槽的 xochitl drop-in"
dropins "$S/xochitl.service.d"

sec 当前槽的Veyra服务
ls -la "$S/slatehaven.service" "$S/slatehaven.service.d/" 2>&1
for f in "$S"/multi-user.target.wants/*; do
  line=$(ls -ld "$f" 2>/dev/null)
  case "${line,,}" in *veyra* | *tovik*) echo "$line" ;; esac
done

sec "另一个槽 (只读挂载)"
INACTIVE=$(rootdev --inactive 2>/dev/null)
if [ -z "$INACTIVE" ] || [ ! -b "$INACTIVE" ]; then
  echo "该机型没有 A/B 槽"
elif busy "$INACTIVE"; then
  echo "正在被写入 (系统更新中), 跳过"
else
  M=/tmp/veyra-diag-inactive
  mkdir -p "$M"
  # A plain read-only mount of an ext4 whose journal needs recovery replays the
  # journal and so writes to the slot; noload reads it as it lies.
  if mount -o ro,noload "$INACTIVE" "$M" 2>/dev/null; then
    kv 固件 "$(cat "$M/etc/version" 2>/dev/null)"
    kv 系统版本 "$(osrel IMG_VERSION "$M/etc/os-release")"
    dropins "$M$S/xochitl.service.d"
    ls -la "$M$S/slatehaven.service" 2>&1
    umount "$M" 2>/dev/null || umount -l "$M" 2>/dev/null
  else
    echo 挂不上
  fi
  rmdir "$M" 2>/dev/null
fi

sec "底座 / Veyra状态"
kv 注入状态 "$(show "$R/inject-status.json")"
kv 熔断 "$(show "$R/.fuse_tripped")"
kv "600 秒内启动次数" "$(recent_starts)"
kv 安装时固件 "$(show "$R/.last_fw_version")"
kv hashtab固件 "$(show /home/root/xovi/exthome/qt-resource-rebuilder/hashtab.fw_version)"
kv Veyra版本 "$(show "$R/.veyra_version")"
kv 已挂注入 "$(names "$R/active")"
if [ -e /home/root/xovi/xovi.so ]; then kv xovi 在; else kv xovi 不在; fi
kv xovi扩展 "$(names /home/root/xovi/extensions.d)"
kv 隔离的qmd "$(names "$R/quarantine")"
kv 紧急修复备份 "$(names /home/root/tovik-rescue)"
kv Veyra后端单元备份 "$(names "$R/etc/veyra-systemd")"

sec 服务
for u in xochitl slatehaven tovikan-ime-http tovikan-ota.timer; do
  kv "$u" "$(systemctl is-active "$u" 2>/dev/null) / 重启 $(systemctl show -p NRestarts --value "$u" 2>/dev/null) 次"
done
echo "--- 失败的单元"
systemctl --failed --no-legend --no-pager 2>&1

sec 开机记录
journalctl --list-boots --no-pager 2>/dev/null | tail -n 12

for b in 0 -1 -2 -3 -4 -5; do
  journalctl -b "$b" -n 1 --no-pager >/dev/null 2>&1 || continue
  sec "第 $b 次开机 (0 = 本次): 关键行"
  journalctl -b "$b" -o short-monotonic --no-pager 2>/dev/null | grep -E "$KEY" |
    grep -v -e qt.network -e eventcache -e rm.http | tail -n 120
  sec "第 $b 次开机: 结尾"
  journalctl -b "$b" -o short-monotonic --no-pager 2>/dev/null | tail -n 40
done

sec 本次固件适配日志
if [ -f /tmp/fw-upgrade.log ]; then tail -n 60 /tmp/fw-upgrade.log; else echo 无; fi
