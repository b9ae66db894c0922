#!/bin/bash
# The Veyra install's record and guard on the tablet. The install runs as several
# SSH commands; any of them can be cut (Cancel kills its process group, a pulled
# cable leaves it writing into a dead link), so what decides the tablet's fate
# lives here, on the tablet:
#   begin   takes the old injection out of both layers of /etc (the files it
#           points at are about to be replaced), keeps the firmware files the
#           install replaces, and starts the guard;
#   enter   records the step the desktop is at (and that the desktop is alive);
#   commit  after the live check: writes the drop-ins into the persistent layer
#           (temporary name, sync, rename) and records success;
#   undo    takes the unchecked drop-ins out of both layers, puts the firmware
#           files back and starts xochitl stock;
#   guard   (detached, outlives the session) undoes the install when a step was
#           killed, or when nothing ran and the desktop was silent for LEASE s;
#   status  prints the record.
# The record is key=value lines in $STATE, each version written to a temporary
# name, synced and renamed.
trap '' PIPE HUP
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }

J=/home/root/.veyra-job
STATE=$J/veyra.state
FWB=$J/fw
TR=/usr/share/remarkable/xochitl/translations
LANGS="zh_CN zh_TW ja ko"
D=/etc/systemd/system/xochitl.service.d
DROPINS="$D/zz-tovikan.conf $D/zz-veyra.conf"
STAGING=/tmp/tovikan-systemd-staging
LEASE=${JOB_LEASE:-90}
LC=/tmp/veyra-job-lc

get() { sed -n "s/^$1=//p" "$STATE" 2>/dev/null | tail -n 1; }

# record key=value ...: the record with those keys replaced.
record() {
  mkdir -p "$J" || return 1
  local tmp=$STATE.tmp kv keys=" updated "
  for kv in "$@"; do keys="$keys${kv%%=*} "; done
  {
    if [ -f "$STATE" ]; then awk -F= -v k="$keys" 'index(k, " " $1 " ") == 0' "$STATE"; fi
    for kv in "$@"; do printf '%s\n' "$kv"; done
    echo "updated=$(date +%s)"
  } >"$tmp" || { rm -f "$tmp"; return 1; }
  sync
  mv -f "$tmp" "$STATE"
}

lower_up() {
  mkdir -p "$LC" || return 1
  mountpoint -q "$LC" 2>/dev/null || mount --bind / "$LC" 2>/dev/null || return 1
  mount -o remount,rw "$LC" 2>/dev/null || return 1
}
lower_down() {
  sync
  umount -l "$LC" 2>/dev/null || true
  rmdir "$LC" 2>/dev/null || true
}

# Drop-ins of this install out of both layers; fails unless both are gone.
remove_dropins() {
  local f ok=0
  if ! lower_up; then
    lower_down
    for f in $DROPINS; do rm -f "$f"; done
    return 1
  fi
  for f in $DROPINS; do rm -f "$f" "$LC$f"; done
  for f in $DROPINS; do if [ -e "$f" ] || [ -e "$LC$f" ]; then ok=1; fi; done
  lower_down
  return $ok
}

# Temporary xochitl of a hash-table run that lost its script.
stop_hashtab_writer() {
  local p
  for p in $(pidof xochitl 2>/dev/null); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -q '^QMLDIFF_HASHTAB_CREATE='; then
      kill -KILL "$p" 2>/dev/null || true
    fi
  done
}

restore_firmware_files() {
  [ -d "$FWB" ] || return 0
  mount -o remount,rw / 2>/dev/null || true
  local L ok=0
  for L in $LANGS; do
    if [ -f "$FWB/$L.qm" ]; then
      if cmp -s "$FWB/$L.qm" "$TR/reMarkable_$L.qm"; then continue; fi
      if cp -f "$FWB/$L.qm" "$TR/.reMarkable_$L.qm.veyra-new" 2>/dev/null && sync &&
        mv -f "$TR/.reMarkable_$L.qm.veyra-new" "$TR/reMarkable_$L.qm"; then :; else
        rm -f "$TR/.reMarkable_$L.qm.veyra-new"
        ok=1
      fi
    elif [ -e "$FWB/$L.absent" ]; then
      rm -f "$TR/reMarkable_$L.qm"
    fi
    rm -f "$TR/.reMarkable_$L.qm.veyra-new"
  done
  sync
  return $ok
}

undo() {
  # One undo at a time: the guard and the desktop may both ask.
  local lock=$J/undo.lock
  for _ in $(seq 1 60); do
    if mkdir "$lock" 2>/dev/null; then echo $$ >"$lock/pid"; break; fi
    if ! kill -0 "$(cat "$lock/pid" 2>/dev/null)" 2>/dev/null; then rm -rf "$lock"; continue; fi
    sleep 1
  done
  case "$(get state)" in
    running | failed) ;;
    *) rm -rf "$lock"; return 0 ;;
  esac
  say "  → 撤销未完成的安装: 删除未验证的 drop-in, 放回固件文件, xochitl 走出厂默认" \
    "  → Undoing the unfinished install: removing the unchecked drop-ins, putting the firmware files back, xochitl starts stock"
  local result=undone
  stop_hashtab_writer
  remove_dropins || result=undo-incomplete
  restore_firmware_files || result=undo-incomplete
  rm -rf "$STAGING"
  # Stage 3's work folder, when the cut came while it compiled.
  rm -rf /home/root/xovi/exthome/qt-resource-rebuilder/.compiling
  if [ "$(get fresh)" = 1 ]; then rm -rf /home/root/tovikan /home/root/slatehaven; fi
  systemctl daemon-reload 2>/dev/null || true
  # A unit that hit its start limit refuses every start until this.
  systemctl reset-failed xochitl.service 2>/dev/null || true
  # A restart: a xochitl started with the unchecked drop-in must not keep running.
  systemctl restart xochitl.service 2>/dev/null || true
  if [ "$result" = undone ]; then rm -rf "$FWB"; fi
  record state="$result" reason="${1:-}" || true
  rm -rf "$J/pids" "$lock"
  if [ "$result" = undone ]; then
    say "  ✓ 已撤销: 两层 /etc 都没有未验证的 drop-in" "  ✓ Undone: no unchecked drop-in in either layer of /etc"
  else
    say "  ✗ 撤销不完整: 有 drop-in 或固件文件没能复原 (根分区只读或已满?)" \
      "  ✗ Undo incomplete: a drop-in or a firmware file could not be put right (root file system read-only or full?)"
  fi
  stop_guard
  [ "$result" = undone ]
}

stop_guard() {
  local g
  g=$(cat "$J/guard.pid" 2>/dev/null) || return 0
  rm -f "$J/guard.pid"
  if [ -n "$g" ] && [ "$g" != "$$" ]; then kill "$g" 2>/dev/null || true; fi
}

begin() {
  # An install that a power cut ended: undo what it left first (its kept firmware
  # files go back before new ones are kept).
  if [ "$(get state)" = running ]; then
    # Its last stage may still be running by itself after a lost link: leave it be.
    if step_alive; then
      say "  ✗ 上一次安装还在设备上运行 (会自行完成或撤销), 请一分钟后再试" \
        "  ✗ An earlier install is still running on the tablet (it finishes or undoes itself); try again in a minute"
      return 4
    fi
    undo "$(m "上一次安装被中断" "an earlier install was interrupted")" || return 1
  fi
  stop_guard
  rm -rf "$J/undo.lock" "$J/pids"
  mkdir -p "$J" "$J/pids" || return 1
  if ! lower_up; then
    lower_down
    say "  ✗ /etc 的 ext4 底层写不了, 没有改动设备" \
      "  ✗ The persistent layer of /etc cannot be written; nothing on the device was changed"
    return 1
  fi
  lower_down
  # A first install (no kit, no backend yet) that does not finish takes its files away again.
  local fresh=0 L
  if [ ! -e /home/root/tovikan ] && [ ! -e /home/root/slatehaven ]; then fresh=1; fi
  record state=running step=begin reason= reported= fresh="$fresh" lease="$LEASE" || return 1
  # From here on an interruption is undone. The old injection points at files
  # this install replaces: out of both layers first, so until the new one is
  # proved the tablet boots stock.
  rm -rf "$FWB"
  if ! remove_dropins || ! mkdir -p "$FWB"; then
    undo "begin" >/dev/null
    return 1
  fi
  for L in $LANGS; do
    if [ -f "$TR/reMarkable_$L.qm" ]; then
      cp -f "$TR/reMarkable_$L.qm" "$FWB/$L.qm.tmp" && mv -f "$FWB/$L.qm.tmp" "$FWB/$L.qm"
    else
      : >"$FWB/$L.absent"
    fi || { rm -rf "$FWB"; undo "begin" >/dev/null; return 1; }
  done
  systemctl daemon-reload 2>/dev/null || true
  # Outside this session (it ignores SIGHUP and SIGPIPE itself, see the top).
  if command -v setsid >/dev/null 2>&1; then
    setsid bash "$J/job.sh" guard </dev/null >/dev/null 2>&1 &
  else
    bash "$J/job.sh" guard </dev/null >/dev/null 2>&1 &
  fi
  echo $! >"$J/guard.pid"
}

commit() {
  local f ok=0
  lower_up || return 1
  for f in $DROPINS; do
    [ -f "$f" ] || continue
    mkdir -p "$LC${f%/*}" &&
      cp -f "$f" "$LC$f.veyra-new" && chmod 644 "$LC$f.veyra-new" && sync &&
      mv -f "$LC$f.veyra-new" "$LC$f" && cmp -s "$f" "$LC$f" || ok=1
    rm -f "$LC$f.veyra-new"
  done
  lower_down
  [ $ok = 0 ] || return 1
  record state=done step=done || return 1
  rm -rf "$FWB" "$J/pids"
  stop_guard
}

# A step may name a second process whose reading shows progress (the transfer's
# tar): when it read nothing for the lease time, the link is gone; the step is
# ended, and so counts as killed.
stalled() {
  local name=$1 w=$2 now rchar last since
  rchar=$(sed -n 's/^rchar: //p' "/proc/$w/io" 2>/dev/null) || return 1
  [ -n "$rchar" ] || return 1
  now=$(date +%s)
  last=$(sed -n 1p "$J/pids/.$name.io" 2>/dev/null)
  since=$(sed -n 2p "$J/pids/.$name.io" 2>/dev/null)
  if [ "$rchar" != "$last" ] || [ -z "$since" ]; then
    printf '%s\n%s\n' "$rchar" "$now" >"$J/pids/.$name.io"
    return 1
  fi
  [ $((now - since)) -ge "$(get lease)" ]
}

guard() {
  echo $$ >"$J/guard.pid"
  local p w f busy killed age
  while sleep 2; do
    [ "$(get state)" = running ] || exit 0
    busy=0
    killed=0
    for f in "$J"/pids/*; do
      [ -f "$f" ] || continue
      p=$(sed -n 1p "$f" 2>/dev/null)
      w=$(sed -n 2p "$f" 2>/dev/null)
      if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then
        if [ -n "$w" ] && stalled "${f##*/}" "$w"; then
          kill -KILL "$w" "$p" 2>/dev/null || true
          killed=1
        else
          busy=1
        fi
      else
        killed=1
      fi
    done
    [ $busy = 1 ] && continue
    if [ $killed = 1 ]; then
      undo "$(m "安装步骤被中断" "a step of the install was stopped before it finished")" >/dev/null 2>&1
      exit 0
    fi
    age=$(($(date +%s) - $(get updated)))
    if [ "$age" -ge "$(get lease)" ]; then
      undo "$(m "与电脑的连接断了, 安装没有完成" "the link to the computer was lost before the install finished")" >/dev/null 2>&1
      exit 0
    fi
  done
}

step_alive() {
  local f p
  for f in "$J"/pids/*; do
    [ -f "$f" ] || continue
    p=$(sed -n 1p "$f" 2>/dev/null)
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then return 0; fi
  done
  return 1
}

# For the step scripts: a step is running while its file names a live process.
step_start() { mkdir -p "$J/pids" && echo "$2" >"$J/pids/$1"; }
step_end() { rm -f "$J/pids/$1"; record step="$1-ok" >/dev/null 2>&1 || true; }

case "${1:-}" in
  begin) begin ;;
  enter) record step="$2" ;;
  reported) record reported=1 ;;
  step-start) step_start "$2" "$3" ;;
  step-end) step_end "$2" ;;
  commit) commit ;;
  undo) undo "${2:-}" ;;
  guard) guard ;;
  status) cat "$STATE" 2>/dev/null ;;
  *) echo "job.sh: unknown command ${1:-}" >&2; exit 2 ;;
esac
