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

# Headings, keys and notes in the desktop's language (UI_LANG "en" or Chinese).
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
NONE=$(m 无 none)
sec() { printf '\n======== %s ========\n' "$*"; }
kv() { printf '%-22s %s\n' "$1" "$2"; }
# A file's content, or 无 (none) when there is none.
show() { if [ -f "$1" ]; then cat "$1" 2>/dev/null; else echo "$NONE"; fi; }
# The names in a folder on one line, or 无 (none) when it is missing or empty.
names() {
  local n="" f
  for f in "$1"/* "$1"/.[!.]*; do
    [ -e "$f" ] || [ -L "$f" ] || continue
    n="$n${f##*/} "
  done
  echo "${n:-$NONE}"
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

sec "$(m 基本 Basics)"
kv "$(m 时间 Time)" "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
kv "$(m 已开机 Uptime)" "$(cut -d. -f1 /proc/uptime 2>/dev/null)$(m " 秒" " s")"
kv "$(m 机型 Model)" "$( { tr -d '\000' </sys/firmware/devicetree/base/model; } 2>/dev/null)"
kv "$(m 固件 Firmware)" "$(cat /etc/version 2>/dev/null)"
kv "$(m 系统版本 "System version")" "$(osrel IMG_VERSION /etc/os-release)"
kv "$(m 底层系统 "Base system")" "$(osrel VERSION /etc/os-release)"
kv "$(m 内核 Kernel)" "$(uname -r 2>/dev/null)"
kv "$(m 当前槽 "Current slot")" "$(cat "$P/root_part" 2>/dev/null) ($(rootdev 2>/dev/null))"
kv "$(m 另一个槽 "Other slot")" "$(rootdev --inactive 2>/dev/null)"
kv "$(m 错误计数 "Error counts")" "a=$(cat "$P/roota_errcnt" 2>/dev/null) b=$(cat "$P/rootb_errcnt" 2>/dev/null)"
kv "$(m 系统更新状态 "System update")" "swu_status=$(cat "$P/swu_status" 2>/dev/null) swu_applied=$(cat "$P/swu_applied" 2>/dev/null)"
kv "$(m 空间剩余 "Free space")" "/ $(free_kb /)KB, /home $(free_kb /home)KB"
if awk '$2 == "/home" { f = 1 } END { exit !f }' /proc/mounts 2>/dev/null; then
  kv /home "$(m 已挂载 mounted)"
else
  kv /home "$(m 未挂载 "not mounted")"
fi

sec "$(m "当前槽的 xochitl drop-in" "xochitl drop-ins of the current slot")"
dropins "$S/xochitl.service.d"

sec "$(m 当前槽的Veyra服务 "Veyra services of the current slot")"
ls -la "$S/slatehaven.service" "$S/slatehaven.service.d/" 2>&1
for f in "$S"/multi-user.target.wants/*; do
  line=$(ls -ld "$f" 2>/dev/null)
  case "${line,,}" in *veyra* | *tovik*) echo "$line" ;; esac
done

sec "$(m "另一个槽 (只读挂载)" "Other slot (mounted read-only)")"
INACTIVE=$(rootdev --inactive 2>/dev/null)
if [ -z "$INACTIVE" ] || [ ! -b "$INACTIVE" ]; then
  m "该机型没有 A/B 槽" "this model has no A/B slots"
  echo
elif busy "$INACTIVE"; then
  m "正在被写入 (系统更新中), 跳过" "being written (system update), skipped"
  echo
else
  M=/tmp/veyra-diag-inactive
  mkdir -p "$M"
  # A plain read-only mount of an ext4 whose journal needs recovery replays the
  # journal and so writes to the slot; noload reads it as it lies.
  if mount -o ro,noload "$INACTIVE" "$M" 2>/dev/null; then
    kv "$(m 固件 Firmware)" "$(cat "$M/etc/version" 2>/dev/null)"
    kv "$(m 系统版本 "System version")" "$(osrel IMG_VERSION "$M/etc/os-release")"
    dropins "$M$S/xochitl.service.d"
    ls -la "$M$S/slatehaven.service" 2>&1
    umount "$M" 2>/dev/null || umount -l "$M" 2>/dev/null
  else
    m 挂不上 "cannot be mounted"
    echo
  fi
  rmdir "$M" 2>/dev/null
fi

sec "$(m "底座 / Veyra状态" "Injection base / Veyra state")"
kv "$(m 注入状态 "Injection state")" "$(show "$R/inject-status.json")"
kv "$(m 熔断 Fuse)" "$(show "$R/.fuse_tripped")"
kv "$(m "600 秒内启动次数" "Starts within 600 s")" "$(recent_starts)"
kv "$(m 安装时固件 "Firmware at install")" "$(show "$R/.last_fw_version")"
kv "$(m hashtab固件 "hashtab firmware")" "$(show /home/root/xovi/exthome/qt-resource-rebuilder/hashtab.fw_version)"
kv "$(m Veyra版本 "Veyra version")" "$(show "$R/.veyra_version")"
kv "$(m 已挂注入 "Injections in force")" "$(names "$R/active")"
if [ -e /home/root/xovi/xovi.so ]; then kv xovi "$(m 在 present)"; else kv xovi "$(m 不在 absent)"; fi
kv "$(m xovi扩展 "xovi extensions")" "$(names /home/root/xovi/extensions.d)"
kv "$(m 隔离的qmd "Quarantined qmd")" "$(names "$R/quarantine")"
kv "$(m 紧急修复备份 "Emergency repair backups")" "$(names /home/root/tovik-rescue)"
kv "$(m Veyra后端单元备份 "Veyra backend unit backups")" "$(names "$R/etc/veyra-systemd")"

sec "$(m 服务 Services)"
for u in xochitl slatehaven tovikan-ime-http tovikan-ota.timer; do
  kv "$u" "$(systemctl is-active "$u" 2>/dev/null) / $(m 重启 restarted) $(systemctl show -p NRestarts --value "$u" 2>/dev/null)$(m " 次" " times")"
done
echo "--- $(m 失败的单元 "Failed units")"
systemctl --failed --no-legend --no-pager 2>&1

sec "$(m 开机记录 "Boots")"
journalctl --list-boots --no-pager 2>/dev/null | tail -n 12

for b in 0 -1 -2 -3 -4 -5; do
  journalctl -b "$b" -n 1 --no-pager >/dev/null 2>&1 || continue
  sec "$(m "第 $b 次开机 (0 = 本次): 关键行" "Boot $b (0 = this one): key lines")"
  journalctl -b "$b" -o short-monotonic --no-pager 2>/dev/null | grep -E "$KEY" |
    grep -v -e qt.network -e eventcache -e rm.http | tail -n 120
  sec "$(m "第 $b 次开机: 结尾" "Boot $b: end")"
  journalctl -b "$b" -o short-monotonic --no-pager 2>/dev/null | tail -n 40
done

sec "$(m 本次固件适配日志 "This firmware's adaptation log")"
if [ -f /tmp/fw-upgrade.log ]; then tail -n 60 /tmp/fw-upgrade.log; else echo "$NONE"; fi
