#!/bin/bash
# Six stages on the tablet: units, hash table, compiling the patches, proving them,
# the injection drop-in, starting and watching xochitl. Every failure rolls back to
# the stock start (abort_safe), so a failed install never leaves a tablet without
# its interface. The injection drop-in reaches the persistent layer of /etc only
# after xochitl stayed up with it; until then a reboot starts xochitl stock.
# Environment: FW_VERSION, ZZ_HEADER_FLAT, QML_INJECT_DEPLOYED, UI_LANG.
# A cut link must not end the script half-way: SIGPIPE and SIGHUP are ignored and
# every line goes through a forwarder that drops what the link no longer takes.
trap '' PIPE HUP
exec > >(while IFS= read -r l || [ -n "$l" ]; do printf '%s\n' "$l" 2>/dev/null || true; done) 2>&1
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }
set -e

R=/home/root/tovikan
DEPLOY=/home/root/xovi/exthome/qt-resource-rebuilder
HASHTAB=$DEPLOY/hashtab
HASHTAB_FW=$DEPLOY/hashtab.fw_version
QMD_TOOL=$R/bin/qmd-tool
QMD_SRC=$R/qmd-src
DROPIN=/etc/systemd/system/xochitl.service.d/zz-tovikan.conf
STAGING=/tmp/tovikan-systemd-staging
UNITS=/etc/systemd/system
MIN_HASHTAB=100000
JOB=/home/root/.veyra-job/job.sh
VEYRA_DROPIN=/etc/systemd/system/xochitl.service.d/zz-veyra.conf

size_of() { if [ -f "$1" ]; then wc -c < "$1" | tr -d ' '; else echo 0; fi; }

lower_up() {
  mkdir -p /tmp/lc
  mount --bind / /tmp/lc 2>/dev/null || true
  mount -o remount,rw /tmp/lc 2>/dev/null || true
}
lower_down() {
  sync
  umount -l /tmp/lc 2>/dev/null || true
  rmdir /tmp/lc 2>/dev/null || true
}

# The rollback: the install's record on the tablet does the undoing (drop-ins out
# of both layers, checked; firmware files back; xochitl restarted stock) and says
# whether it got everything; exit 1 when it did, 3 when it did not.
abort_safe() {
  set +e
  echo "  ✗ $1"
  say "  → 回退: 删除 drop-in (如有), 让 xochitl 走出厂默认" "  → Rolling back: removing the drop-in (if any) so xochitl boots stock"
  if [ -f "$JOB" ]; then
    bash "$JOB" undo "$1" && exit 1
    exit 3
  fi
  local gone=0
  rm -f "$DROPIN" "$VEYRA_DROPIN"
  lower_up
  rm -f "/tmp/lc$DROPIN" "/tmp/lc$VEYRA_DROPIN"
  if [ -e "/tmp/lc$DROPIN" ] || ! mountpoint -q /tmp/lc 2>/dev/null; then gone=1; fi
  lower_down
  systemctl daemon-reload || true
  # A unit that hit its start limit refuses every start until this.
  systemctl reset-failed xochitl.service 2>/dev/null || true
  systemctl restart xochitl.service || true
  [ $gone = 0 ] && exit 1
  exit 3
}

# The first PID of xochitl, empty when none runs (BusyBox pidof has no -s).
xochitl_pid() {
  local pids
  pids=$(pidof xochitl 2>/dev/null) || true
  echo "${pids%% *}"
}

journal_tail() {
  journalctl -u xochitl.service --no-pager 2>/dev/null | tail -n "$1" | sed 's/^/      /' || true
}

# Stage 2 stops xochitl and stage 5 writes an unchecked drop-in. Should this
# script be killed (a cancelled install), the install's guard, outside this
# session, sees its step gone unfinished and undoes the install.
if [ -f "$JOB" ]; then bash "$JOB" step-start sixstage $$; fi

# ---- Stage 1: units
say "  → 阶段 1/6: 装 systemd service units..." "  → Stage 1/6: installing systemd service units..."
# What the persistent layer holds at every path this stage writes is kept first,
# so an undo puts those units back, or removes them where there were none.
if [ -f "$JOB" ]; then
  KEEP="tovikan-upload.service multi-user.target.wants/tovikan-upload.service"
  for f in "$STAGING"/*.service "$STAGING"/*.path "$STAGING"/*.timer; do
    [ -f "$f" ] || continue
    name=${f##*/}
    KEEP="$KEEP $name multi-user.target.wants/$name reboot.target.wants/$name"
  done
  # shellcheck disable=SC2086 # unit names carry no blanks
  bash "$JOB" keep-etc $KEEP ||
    abort_safe "$(m "没能记下 /etc 里原有的 unit" "the units already in /etc could not be kept for an undo")"
fi
lower_up
for layer in "" /tmp/lc; do
  mkdir -p "$layer$UNITS" "$layer$UNITS/multi-user.target.wants"
done
ARCH=$(uname -m)
for pattern in '*.service' '*.path' '*.timer'; do
  for f in "$STAGING"/$pattern; do
    [ -f "$f" ] || continue
    name=${f##*/}
    wants=""
    case "$name" in
      slatehaven.service | tovikan-ime-http.service | tovikan-version.path | tovikan-ota.timer)
        wants=multi-user.target.wants ;;
      tovikan-ota-reboot.service) wants=reboot.target.wants ;;
      tovikan-rm2-reenable.service) [ "$ARCH" = armv7l ] && wants=multi-user.target.wants ;;
      tovikan-reenable.service) [ "$ARCH" = aarch64 ] && wants=multi-user.target.wants ;;
    esac
    for layer in "" /tmp/lc; do
      cp "$f" "$layer$UNITS/$name"
      chmod 644 "$layer$UNITS/$name"
      if [ -n "$wants" ]; then
        mkdir -p "$layer$UNITS/$wants"
        ln -sf "$UNITS/$name" "$layer$UNITS/$wants/$name"
      fi
    done
  done
done
# The retired upload server would fight the backend for port 8080 after a reboot.
for layer in "" /tmp/lc; do
  rm -f "$layer$UNITS/multi-user.target.wants/tovikan-upload.service"
  ln -sf /dev/null "$layer$UNITS/tovikan-upload.service"
done
lower_down
systemctl stop tovikan-upload.service 2>/dev/null || true
systemctl daemon-reload

# ---- Stage 2: hash table
say "  → 阶段 2/6: hashtab (固件 $FW_VERSION)..." "  → Stage 2/6: hashtab (firmware $FW_VERSION)..."
say "    清空旧 .qmd (避免临时 xochitl 加载旧 hash 时 panic)..." \
  "    Clearing old .qmd files (so the temporary xochitl does not panic on stale hashes)..."
mkdir -p "$DEPLOY"
rm -f "$DEPLOY"/*.qmd "$DEPLOY"/*.rcc

REGEN_REASON=""
if [ ! -f "$HASHTAB" ]; then
  REGEN_REASON=$(m "hashtab 不存在" "no hashtab")
elif [ "$(size_of "$HASHTAB")" -lt "$MIN_HASHTAB" ]; then
  REGEN_REASON=$(m "hashtab 损坏 (<100KB)" "hashtab corrupt (<100KB)")
elif [ ! -f "$HASHTAB_FW" ]; then
  REGEN_REASON=$(m "hashtab 缺版本标记 (老版本残留)" "hashtab has no version marker (left by an old version)")
elif [ "$(cat "$HASHTAB_FW" 2>/dev/null)" != "$FW_VERSION" ]; then
  REGEN_REASON=$(m "hashtab 版本 $(cat "$HASHTAB_FW" 2>/dev/null) ≠ 固件 $FW_VERSION (OTA 升级了)" \
    "hashtab version $(cat "$HASHTAB_FW" 2>/dev/null) ≠ firmware $FW_VERSION (OTA update)")
fi

if [ -n "$REGEN_REASON" ]; then
  say "    → 重生 hashtab (原因: $REGEN_REASON)" "    → Regenerating hashtab ($REGEN_REASON)"
  systemctl stop xochitl.service 2>/dev/null || true
  sleep 1
  for p in $(pidof xochitl 2>/dev/null || true); do kill -TERM "$p" 2>/dev/null || true; done
  sleep 2
  rm -f "$HASHTAB" "$HASHTAB_FW"
  QMLDIFF_HASHTAB_CREATE="$HASHTAB" QML_DISABLE_DISK_CACHE=1 LD_PRELOAD=/home/root/xovi/xovi.so \
    /usr/bin/xochitl >/tmp/hashtab_gen.log 2>&1 &
  GEN_PID=$!
  for _ in $(seq 1 90); do
    if [ -f "$HASHTAB" ] && [ "$(size_of "$HASHTAB")" -gt "$MIN_HASHTAB" ]; then
      sleep 2
      break
    fi
    sleep 1
  done
  kill -TERM "$GEN_PID" 2>/dev/null || true
  sleep 3
  kill -KILL "$GEN_PID" 2>/dev/null || true
  wait "$GEN_PID" 2>/dev/null || true
  if [ ! -f "$HASHTAB" ] || [ "$(size_of "$HASHTAB")" -lt "$MIN_HASHTAB" ]; then
    abort_safe "$(m "hashtab 生成失败! 看 /tmp/hashtab_gen.log" "hashtab generation failed! See /tmp/hashtab_gen.log")"
  fi
  echo "$FW_VERSION" > "$HASHTAB_FW"
  say "    ✓ hashtab ($(size_of "$HASHTAB") bytes, 标记固件版本 $FW_VERSION)" \
    "    ✓ hashtab ($(size_of "$HASHTAB") bytes, marked firmware $FW_VERSION)"
else
  say "    → hashtab 已存在且版本匹配 ($(size_of "$HASHTAB") bytes, 固件 $FW_VERSION)" \
    "    → hashtab present and matches ($(size_of "$HASHTAB") bytes, firmware $FW_VERSION)"
fi

# ---- Stage 3: compiling
say "  → 阶段 3/6: 编译 .qmd..." "  → Stage 3/6: compiling .qmd..."
mkdir -p "$R/compiled-qmd/$FW_VERSION"
# Compiled into a folder of its own (xovi loads only the top level of DEPLOY) and
# renamed into place once every patch compiled: a cut leaves no truncated patch.
WORK=$DEPLOY/.compiling
rm -rf "$WORK"
mkdir -p "$WORK"
COMPILED=0
COMPILE_FAILED=0
for src in "$QMD_SRC"/*.qmd; do
  [ -f "$src" ] || continue
  base=${src##*/}
  if "$QMD_TOOL" hash -hashtab "$HASHTAB" "$src" >"$WORK/$base" 2>"/tmp/qmd-$base.err"; then
    cp "$WORK/$base" "$R/compiled-qmd/$FW_VERSION/.$base.new"
    mv -f "$R/compiled-qmd/$FW_VERSION/.$base.new" "$R/compiled-qmd/$FW_VERSION/$base"
    COMPILED=$((COMPILED + 1))
    echo "    ✓ $base ($(size_of "$WORK/$base") bytes)"
  else
    rm -f "$WORK/$base"
    COMPILE_FAILED=$((COMPILE_FAILED + 1))
    say "    ✗ $base 编译失败:" "    ✗ $base failed to compile:"
    head -n 3 "/tmp/qmd-$base.err" | sed 's/^/        /'
  fi
done
if [ -f "$R/static/pinyin_interceptor.qmd" ]; then cp "$R/static/pinyin_interceptor.qmd" "$WORK/"; fi
if [ -f "$R/static/zh_CN.rcc" ]; then cp "$R/static/zh_CN.rcc" "$WORK/"; fi

# ---- Stage 4: every patch must hit
say "  → 阶段 4/6: 验证 .qmd hash 命中..." "  → Stage 4/6: verifying .qmd hash hits..."
if [ "$COMPILE_FAILED" -gt 0 ] || [ "$COMPILED" -eq 0 ]; then rm -rf "$WORK"; fi
if [ "$COMPILE_FAILED" -gt 0 ]; then
  abort_safe "$(m "$COMPILE_FAILED 个 .qmd 编译失败 (hash 不命中), 拒绝写 drop-in" \
    "$COMPILE_FAILED .qmd failed to compile (hash miss); refusing to write the drop-in")"
fi
if [ "$COMPILED" -eq 0 ]; then
  abort_safe "$(m "没有任何 .qmd 编译成功 ($QMD_SRC 是空的?)" "No .qmd compiled at all (is $QMD_SRC empty?)")"
fi
for f in "$WORK"/*; do
  [ -f "$f" ] && mv -f "$f" "$DEPLOY/"
done
rmdir "$WORK" 2>/dev/null || true
say "    ✓ $COMPILED 个 .qmd 全部 hash 命中" "    ✓ all $COMPILED .qmd hashes hit"

# ---- Stage 5: the drop-in
say "  → 阶段 5/6: 写最终 drop-in..." "  → Stage 5/6: writing the final drop-in..."
mkdir -p "$UNITS/xochitl.service.d"
# The persistent layer must be writable (it gets the drop-in once xochitl proved
# it in stage 6); a failure here ends the script before anything is written.
mkdir -p /tmp/lc
mount --bind / /tmp/lc
mount -o remount,rw /tmp/lc
mkdir -p "/tmp/lc$UNITS/xochitl.service.d"
lower_down
PRELOAD=$R/active/xovi.so:$R/active/ime_hook.so
if [ "${QML_INJECT_DEPLOYED:-0}" = 1 ]; then PRELOAD=$PRELOAD:$R/active/qml_inject.so; fi
{
  printf '%b\n' "$ZZ_HEADER_FLAT"
  echo ""
  echo "[Service]"
  echo "WatchdogSec=0"
  echo "ExecStartPre=-/bin/sh $R/bin/precheck.sh"
  echo 'Environment="QML_DISABLE_DISK_CACHE=1"'
  echo 'Environment="QML_XHR_ALLOW_FILE_WRITE=1"'
  echo 'Environment="QML_XHR_ALLOW_FILE_READ=1"'
  echo "Environment=\"LD_PRELOAD=$PRELOAD\""
  echo "Environment=\"QT_RESOURCE_REBUILDER_PATH=$DEPLOY/zh_CN.rcc\""
} > /tmp/zz-tovikan-final.conf
mkdir -p "$R/active" "$R/quarantine"
ln -sf /home/root/xovi/xovi.so "$R/active/xovi.so"
ln -sf "$R/bin/ime_hook.so" "$R/active/ime_hook.so"
if [ "${QML_INJECT_DEPLOYED:-0}" = 1 ] && [ -f "$R/bin/qml_inject_impl.so" ]; then
  ln -sf "$R/bin/qml_inject.so" "$R/active/qml_inject.so"
fi
rm -f "$R/.fuse_tripped" "$R/.starts"
cp /tmp/zz-tovikan-final.conf "$DROPIN.new"
chmod 644 "$DROPIN.new"
mv -f "$DROPIN.new" "$DROPIN"
rm -f /tmp/zz-tovikan-final.conf
systemctl daemon-reload
say "    ✓ drop-in 写入 tmpfs 层 (xochitl 稳定后再写 ext4 底层)" \
  "    ✓ drop-in written to the memory layer (the persistent layer follows once xochitl is stable)"

# ---- Stage 6: start and watch
say "  → 阶段 6/6: 启动服务..." "  → Stage 6/6: starting services..."
systemctl restart slatehaven.service tovikan-ime-http.service || true
systemctl start tovikan-ota.timer || true
if [ -e "$UNITS/tovikan-version.path" ]; then systemctl start tovikan-version.path || true; fi
say "    → start xochitl (drop-in 首次生效)..." "    → starting xochitl (drop-in takes effect)..."
systemctl reset-failed xochitl.service 2>/dev/null || true
if pidof xochitl >/dev/null 2>&1; then
  systemctl restart xochitl.service || true
else
  systemctl start xochitl.service || true
fi
sleep 5
XPID=$(xochitl_pid)
if [ -z "$XPID" ]; then
  say "    ✗ xochitl 没启动起来! 立即回退..." "    ✗ xochitl did not start! Rolling back..."
  say "    journal 倒数 20 行:" "    last 20 journal lines:"
  journal_tail 20
  abort_safe "$(m "xochitl 启动失败 (.qmd 验证通过但运行时 panic? 看 journal)" \
    "xochitl failed to start (.qmd verified but panicked at runtime? see journal)")"
fi
sleep 5
XPID2=$(xochitl_pid)
if [ -z "$XPID2" ] || [ "$XPID2" != "$XPID" ]; then
  say "    ✗ xochitl 起来但很快 crash/重启 (PID $XPID → $XPID2)!" \
    "    ✗ xochitl started but crashed/restarted right away (PID $XPID → $XPID2)!"
  journal_tail 30
  abort_safe "xochitl crash loop"
fi
XOVI_MAPS=$(grep -c xovi "/proc/$XPID/maps" 2>/dev/null || true)
HOOK_MAPS=$(grep -c ime_hook "/proc/$XPID/maps" 2>/dev/null || true)
echo "    ✓ xochitl (PID $XPID, $(m "稳定 10 秒" "stable for 10 s")) — xovi: ${XOVI_MAPS:-0}, ime_hook: ${HOOK_MAPS:-0}"
# Proved live: now the persistent layer (temporary name, synced, renamed).
if [ -f "$JOB" ]; then
  bash "$JOB" commit || abort_safe "$(m "drop-in 没能写进 ext4 底层" "the drop-in could not be written to the persistent layer")"
else
  lower_up
  mkdir -p "/tmp/lc$UNITS/xochitl.service.d"
  for f in "$DROPIN" "$VEYRA_DROPIN"; do
    if [ -f "$f" ]; then cp "$f" "/tmp/lc$f.new" && chmod 644 "/tmp/lc$f.new" && sync && mv -f "/tmp/lc$f.new" "/tmp/lc$f"; fi
  done
  lower_down
fi
say "    ✓ drop-in 已写入 ext4 底层" "    ✓ drop-ins written to the persistent layer"
rm -rf "$STAGING"
say "  ✓ 部署完成" "  ✓ Deployment complete"
exit 0
