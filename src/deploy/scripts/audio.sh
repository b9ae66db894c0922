#!/bin/bash
# Bluetooth audio components (bluealsa + mpg123) under their own prefix. The running
# audio is stopped only once the new files are known good.
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }
# A cut link must not end it half-way: lines go through a forwarder that drops
# what the link no longer takes.
trap '' PIPE HUP
exec > >(while IFS= read -r l || [ -n "$l" ]; do printf '%s\n' "$l" 2>/dev/null || true; done) 2>&1
set -e
# Registered with the install's guard: killed half-way, the install is undone at
# once; running longer than the guard's lease, it is not mistaken for silence.
# The components are unpacked beside their place and renamed in when whole.
JOB=/home/root/.veyra-job/job.sh
if [ -f "$JOB" ]; then
  bash "$JOB" step-start audio $$
  trap 'if [ $? = 0 ]; then bash "$JOB" step-end audio; fi' EXIT
fi

STAGE=/home/root/tovikan/audio-stage
PREFIX=/home/root/.local/opt/tovik-audio
PKG=$STAGE/tovik-audio.tar.gz
MARK=/home/root/tovikan/.audio_pkg_md5

if [ ! -f "$PKG" ]; then
  say "    (无蓝牙音频包, 跳过)" "    (no Bluetooth audio package, skipping)"
  exit 0
fi
NEW=$(md5sum "$PKG" | cut -d' ' -f1)
OLD=$(cat "$MARK" 2>/dev/null || true)
if [ "$NEW" = "$OLD" ] && [ -x "$PREFIX/bin/bluealsa" ]; then
  say "    蓝牙音频组件未变, 跳过" "    Bluetooth audio components unchanged, skipping"
  exit 0
fi
mkdir -p "$(dirname "$PREFIX")"
rm -rf "$PREFIX.new"
mkdir -p "$PREFIX.new"
tar -xzf "$PKG" -C "$PREFIX.new" --no-same-owner --no-same-permissions
if [ ! -x "$PREFIX.new/bin/bluealsa" ] || [ ! -x "$PREFIX.new/bin/mpg123" ]; then
  say "    ✗ 蓝牙音频包解包失败" "    ✗ failed to unpack the Bluetooth audio package"
  rm -rf "$PREFIX.new"
  exit 1
fi
sync
killall -q mpg123 || true
killall -q bluealsa || true
rm -rf "$PREFIX"
mv "$PREFIX.new" "$PREFIX"
echo "$NEW" > "$MARK"
say "    ✓ 蓝牙音频组件已部署 ($PREFIX)" "    ✓ Bluetooth audio components deployed ($PREFIX)"
