#!/bin/bash
# The Veyra install's record and guard on the tablet. The install runs as several
# SSH commands; any of them can be cut (Cancel kills its process group, a pulled
# cable leaves it writing into a dead link, the battery dies), so what decides
# the tablet's fate lives here, on the tablet:
#   begin   writes the boot unit (below), takes the old injection out of both
#           layers of /etc (the files it points at are about to be replaced),
#           keeps the firmware files the install replaces, and starts the guard;
#   enter   records the step the desktop is at (and that the desktop is alive);
#   keep-etc  before a step changes files under /etc/systemd/system: keeps what
#           the persistent layer holds there, so an undo can put it back;
#   commit  after the live check: writes the drop-ins into the persistent layer
#           (temporary name, sync, rename) and records success;
#   undo    takes the unchecked drop-ins out of both layers, puts the firmware
#           files and the kept units back and starts xochitl stock;
#   guard   (detached, outlives the session) undoes the install when a step was
#           killed, or when nothing ran and the desktop was silent for LEASE s;
#   boot    run by the boot unit before xochitl starts: nothing of the last boot
#           survived (a power cut, a reboot), so an install still recorded as
#           running is undone; the unit then removes itself;
#   status  prints the record.
# The record is key=value lines in $STATE, each version written to a temporary
# name, synced and renamed.
trap '' PIPE HUP
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }

J=/home/root/.veyra-job
STATE=$J/veyra.state
FWB=$J/fw
# What the persistent layer held under $SYS before the install changed it:
# $KEPT/tree/PATH (a copy) or a line PATH in $KEPT/absent.
KEPT=$J/etc
TR=/usr/share/remarkable/xochitl/translations
LANGS="zh_CN zh_TW ja ko"
SYS=/etc/systemd/system
D=$SYS/xochitl.service.d
DROPINS="$D/zz-tovikan.conf $D/zz-veyra.conf"
STAGING=/tmp/tovikan-systemd-staging
LEASE=${JOB_LEASE:-90}
LC=/tmp/veyra-job-lc
UNIT=veyra-job-finish.service
# Folders an install creates when they are missing; a first install that does
# not finish takes them away again. The dictionary's folder holds the words the
# user taught it, so it counts only when this install created it.
CREATES="/home/root/tovikan /home/root/slatehaven /home/root/.tovik-rime /home/root/.local/opt/tovik-audio"
# Half-unpacked copies of the dictionary and audio steps (each is renamed into
# place only when whole).
PARTIAL="/home/root/tovikan/.rime-unpack /home/root/.tovik-rime/.unpack /home/root/.local/opt/tovik-audio.new"
# Set by the boot unit: xochitl waits for it, so nothing here may wait on a job.
AT_BOOT=0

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

# ours PID WORD: PID is a process of this script doing WORD. A PID written before
# a power cut may belong to anything now.
ours() {
  [ -n "$1" ] && tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" | grep -q "job.sh $2"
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

# The boot unit: written before the record says running, removed once it says
# done or undone. Ordered before xochitl but never required by it, bounded, and
# a no-op without the record, so a stale copy costs a boot nothing.
boot_unit_text() {
  cat <<UNIT_EOF
[Unit]
Description=Veyra: undo an install that a power cut or reboot ended
ConditionPathExists=$J/job.sh
Before=xochitl.service

[Service]
Type=oneshot
ExecStart=/bin/bash $J/job.sh boot
TimeoutStartSec=30

[Install]
WantedBy=multi-user.target
UNIT_EOF
}

# Into the persistent layer only: the running boot does not need it.
write_boot_unit() {
  local u=$LC$SYS/$UNIT w=$LC$SYS/multi-user.target.wants
  lower_up || { lower_down; return 1; }
  if mkdir -p "$w" && boot_unit_text >"$u.veyra-new" && chmod 644 "$u.veyra-new" && sync &&
    mv -f "$u.veyra-new" "$u" && ln -sfn "$SYS/$UNIT" "$w/.$UNIT.veyra-new" && sync &&
    mv -f "$w/.$UNIT.veyra-new" "$w/$UNIT"; then
    lower_down
    return 0
  fi
  rm -f "$u.veyra-new" "$w/.$UNIT.veyra-new"
  lower_down
  return 1
}

remove_boot_unit() {
  local f ok=0
  lower_up || { lower_down; return 1; }
  for f in "$SYS/multi-user.target.wants/$UNIT" "$SYS/$UNIT"; do
    rm -f "$LC$f" "$f"
    if [ -e "$LC$f" ] || [ -L "$LC$f" ]; then ok=1; fi
  done
  lower_down
  return $ok
}

# keep-etc PATH...: paths under $SYS that the caller is about to change; the
# persistent layer's version of each (or that it had none) is kept, once per
# install. The caller changes nothing unless this succeeded.
keep_etc() {
  local p ok=0
  lower_up || { lower_down; return 1; }
  mkdir -p "$KEPT/tree" || ok=1
  touch "$KEPT/absent" || ok=1
  for p in "$@"; do
    case "$p" in /* | *..*) ok=1; continue ;; esac
    if [ -e "$KEPT/tree/$p" ] || [ -L "$KEPT/tree/$p" ] || grep -qxF "$p" "$KEPT/absent"; then continue; fi
    if [ -e "$LC$SYS/$p" ] || [ -L "$LC$SYS/$p" ]; then
      mkdir -p "$(dirname "$KEPT/tree/$p")" &&
        cp -a "$LC$SYS/$p" "$KEPT/tree/$p.tmp" && mv -f "$KEPT/tree/$p.tmp" "$KEPT/tree/$p" || ok=1
    else
      echo "$p" >>"$KEPT/absent" || ok=1
    fi
  done
  lower_down
  return $ok
}

same_file() {
  if [ -L "$1" ]; then [ -L "$2" ] && [ "$(readlink "$1")" = "$(readlink "$2")" ]
  else [ -f "$2" ] && [ ! -L "$2" ] && cmp -s "$1" "$2"; fi
}

# Temporary name, sync, rename; nothing left under the temporary name.
put_back() {
  if cp -a "$1" "$2.veyra-new" && sync && mv -f "$2.veyra-new" "$2"; then return 0; fi
  rm -f "$2.veyra-new"
  return 1
}

# The kept paths back in both layers (temporary name, sync, rename), the ones
# that were not there removed (their units stopped first); fails unless every
# one was checked.
restore_etc() {
  [ -d "$KEPT" ] || return 0
  local p ok=0 l
  if ! lower_up; then lower_down; return 1; fi
  while IFS= read -r p; do
    [ -n "$p" ] || continue
    case "$p" in
      */*) ;;
      *.service | *.timer | *.path)
        if [ $AT_BOOT = 1 ]; then
          systemctl --no-block stop "$p" 2>/dev/null || true
        else
          systemctl stop "$p" 2>/dev/null || true
        fi ;;
    esac
    rm -f "$LC$SYS/$p" "$SYS/$p"
    if [ -e "$LC$SYS/$p" ] || [ -L "$LC$SYS/$p" ]; then ok=1; fi
    # A drop-in folder the install made goes with its last file.
    case "$p" in
      *.d/*)
        # The memory layer's view first: once the folder underneath is gone,
        # the view may keep a stale entry for it until the next boot.
        rmdir "$SYS/${p%/*}" 2>/dev/null || true
        rmdir "$LC$SYS/${p%/*}" 2>/dev/null || true ;;
    esac
  done <"$KEPT/absent"
  while IFS= read -r p; do
    p=${p#./}
    for l in "$LC" ""; do
      # Already as it was: nothing to write, so a full / cannot fail it.
      if same_file "$KEPT/tree/$p" "$l$SYS/$p"; then continue; fi
      if mkdir -p "$(dirname "$l$SYS/$p")" && put_back "$KEPT/tree/$p" "$l$SYS/$p"; then :; else
        # No room for a second copy: the install's version goes first. These
        # are the kit's units and the catalog drop-in; the stock start needs
        # none of them, so the short time without one is harmless.
        rm -f "$l$SYS/$p"
        put_back "$KEPT/tree/$p" "$l$SYS/$p" || ok=1
      fi
    done
    if [ -L "$KEPT/tree/$p" ]; then
      [ "$(readlink "$LC$SYS/$p")" = "$(readlink "$KEPT/tree/$p")" ] || ok=1
    else
      cmp -s "$KEPT/tree/$p" "$LC$SYS/$p" || ok=1
    fi
  done < <(cd "$KEPT/tree" 2>/dev/null && find . ! -type d ! -name '*.tmp')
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
    if ! ours "$(cat "$lock/pid" 2>/dev/null)" ""; then rm -rf "$lock"; continue; fi
    sleep 1
  done
  case "$(get state)" in
    running | failed | undo-incomplete) ;;
    # The other asker (the guard, when Cancel killed a step) undid it already: say
    # what it recorded, or the desktop's log would hold no word of the undo.
    undone) rm -rf "$lock"; say_undo undone; return ;;
    *) rm -rf "$lock"; return 0 ;;
  esac
  # A guard that waited for the lock while its install was undone and a new one
  # began must leave the new one alone.
  if [ -n "${ONLY_JOB:-}" ] && [ "$(get job)" != "$ONLY_JOB" ]; then
    rm -rf "$lock"
    return 0
  fi
  say "  → 撤销未完成的安装: 删除未验证的 drop-in, 放回固件文件, xochitl 走出厂默认" \
    "  → Undoing the unfinished install: removing the unchecked drop-ins, putting the firmware files back, xochitl starts stock"
  local result=undone d
  stop_hashtab_writer
  remove_dropins || result=undo-incomplete
  restore_firmware_files || result=undo-incomplete
  restore_etc || result=undo-incomplete
  rm -rf "$STAGING"
  # Stage 3's work folder, when the cut came while it compiled.
  rm -rf /home/root/xovi/exthome/qt-resource-rebuilder/.compiling
  for d in $PARTIAL $(get created); do rm -rf "$d"; done
  systemctl daemon-reload 2>/dev/null || true
  # At boot xochitl has not started yet and waits for this unit: a restart
  # would wait for it in turn.
  if [ $AT_BOOT = 0 ]; then
    # A unit that hit its start limit refuses every start until this.
    systemctl reset-failed xochitl.service 2>/dev/null || true
    # A restart: a xochitl started with the unchecked drop-in must not keep running.
    systemctl restart xochitl.service 2>/dev/null || true
  fi
  if [ "$result" = undone ]; then rm -rf "$FWB" "$KEPT"; fi
  record state="$result" reason="${1:-}" cause="${2:-}" || true
  rm -rf "$J/pids" "$lock"
  # Once the record says so, the boot has nothing left to do.
  if [ "$result" = undone ]; then remove_boot_unit || true; fi
  stop_guard
  say_undo "$result"
}

# The undo's outcome as the record has it (undone or undo-incomplete); its status.
say_undo() {
  if [ "$1" = undone ]; then
    say "  ✓ 已撤销: 两层 /etc 都没有未验证的 drop-in" "  ✓ Undone: no unchecked drop-in in either layer of /etc"
  else
    say "  ✗ 撤销不完整: 有 drop-in 或固件文件没能复原 (根分区只读或已满?)" \
      "  ✗ Undo incomplete: a drop-in or a firmware file could not be put right (root file system read-only or full?)"
  fi
  [ "$1" = undone ]
}

stop_guard() {
  local g
  g=$(cat "$J/guard.pid" 2>/dev/null) || return 0
  rm -f "$J/guard.pid"
  if [ "$g" != "$$" ] && ours "$g" guard; then kill "$g" 2>/dev/null || true; fi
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
  # First, so that from the moment the record says running a boot finds it. A
  # root file system too full for it fails this install at its first write to
  # it anyway, and the guard or the desktop undoes that at once.
  write_boot_unit || true
  local created="" d L
  for d in $CREATES; do [ -e "$d" ] || created="$created $d"; done
  record state=running step=begin reason= cause= reported= created="${created# }" lease="$LEASE" \
    job="$(date +%s)-$$" || return 1
  # From here on an interruption is undone. The old injection points at files
  # this install replaces: out of both layers first, so until the new one is
  # proved the tablet boots stock.
  rm -rf "$FWB" "$KEPT"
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
  sync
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
  rm -rf "$FWB" "$KEPT" "$J/pids"
  # A copy left behind (the persistent layer went read-only) finds "done" at
  # the next boot and removes itself then.
  remove_boot_unit || true
  stop_guard
}

# Run by the boot unit, before xochitl. Nothing of the last boot runs any more:
# an install still recorded as running (or half undone) is undone now. Safe to
# cut at any line: each step can run again, and the unit goes only after the
# record says done or undone.
boot() {
  AT_BOOT=1
  rm -rf "$J/pids" "$J/undo.lock" "$J/guard.pid"
  case "$(get state)" in
    running | failed | undo-incomplete)
      undo "$(m "设备在安装中途断电或重启" "the tablet lost power or restarted during the install")" boot || true ;;
  esac
  case "$(get state)" in
    done | undone | "") remove_boot_unit || true ;;
  esac
  systemctl daemon-reload 2>/dev/null || true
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
  # This guard's install; a later one has a guard of its own.
  ONLY_JOB=$(get job)
  while sleep 2; do
    [ "$(get state)" = running ] && [ "$(get job)" = "$ONLY_JOB" ] || exit 0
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
      undo "$(m "安装步骤被中断" "a step of the install was stopped before it finished")" killed >/dev/null 2>&1
      exit 0
    fi
    age=$(($(date +%s) - $(get updated)))
    if [ "$age" -ge "$(get lease)" ]; then
      undo "$(m "与电脑的连接断了, 安装没有完成" "the link to the computer was lost before the install finished")" lease >/dev/null 2>&1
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
# Written whole by a rename: the guard must never read a file just created and
# still empty, which names no live process and so looks like a killed step.
step_start() { mkdir -p "$J/pids" && echo "$2" >"$J/pids/.$1.tmp" && mv -f "$J/pids/.$1.tmp" "$J/pids/$1"; }
step_end() { rm -f "$J/pids/$1"; record step="$1-ok" >/dev/null 2>&1 || true; }

# What the desktop saw: only a finished record is marked (a running one may be
# written by the guard at the same moment).
reported() {
  case "$(get state)" in
    done | undone | undo-incomplete) record reported=1 ;;
  esac
}

case "${1:-}" in
  begin) begin ;;
  enter) record step="$2" ;;
  reported) reported ;;
  keep-etc) shift; keep_etc "$@" ;;
  step-start) step_start "$2" "$3" ;;
  step-end) step_end "$2" ;;
  commit) commit ;;
  undo) undo "${2:-}" "${3:-}" ;;
  guard) guard ;;
  boot) boot ;;
  status) cat "$STATE" 2>/dev/null ;;
  *) echo "job.sh: unknown command ${1:-}" >&2; exit 2 ;;
esac
