#!/bin/bash
# Sentence-input dictionary: unpacks the delivered packages when they changed; the
# learned word frequencies (rime_frost.userdb) survive every update.
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
say() { m "$1" "$2"; echo; }
# A cut link must not end it half-way: lines go through a forwarder that drops
# what the link no longer takes.
trap '' PIPE HUP
exec > >(while IFS= read -r l || [ -n "$l" ]; do printf '%s\n' "$l" 2>/dev/null || true; done) 2>&1
set -e
# Registered with the install's guard: killed half-way, the install is undone at
# once; running longer than the guard's lease, it is not mistaken for silence.
JOB=/home/root/.veyra-job/job.sh
if [ -f "$JOB" ]; then
  bash "$JOB" step-start rime $$
  trap 'if [ $? = 0 ]; then bash "$JOB" step-end rime; fi' EXIT
fi

STAGE=/home/root/tovikan/rime-stage
SHARED=/home/root/tovikan/rime
USERDIR=/home/root/.tovik-rime
PKG=$STAGE/rime-prebuilt.tar.gz
MARK=/home/root/tovikan/.rime_pkg_md5

if [ ! -f "$PKG" ]; then
  say "    (无词库包, 跳过)" "    (no dictionary package, skipping)"
  exit 0
fi
NEW=$(md5sum "$PKG" | cut -d' ' -f1)
OLD=$(cat "$MARK" 2>/dev/null || true)
if [ "$NEW" = "$OLD" ] && [ -f "$USERDIR/build/rime_frost.table.bin" ]; then
  say "    词库未变, 跳过 (保留 userdb 词频)" "    dictionary unchanged, skipping (userdb frequencies kept)"
  exit 0
fi
# Each archive is unpacked beside its place and renamed over it only when whole;
# the marker follows last, so a cut leaves the old dictionary or the new one and
# the next install finishes it. The learned words (userdb) are never touched.
K=/home/root/tovikan
mkdir -p "$K" "$USERDIR"
rm -rf "$K/.rime-unpack" "$USERDIR/.unpack"
mkdir -p "$K/.rime-unpack" "$USERDIR/.unpack"
tar -xzf "$STAGE/rime-runtime-data.tar.gz" -C "$K/.rime-unpack" --no-same-owner
tar -xzf "$PKG" -C "$USERDIR/.unpack" --no-same-owner
if [ ! -f "$USERDIR/.unpack/build/rime_frost.table.bin" ]; then
  rm -rf "$K/.rime-unpack" "$USERDIR/.unpack"
  say "    ✗ 词库解包失败" "    ✗ failed to unpack the dictionary"
  exit 1
fi
sync
rm -rf "$SHARED"
if [ -d "$K/.rime-unpack/rime" ]; then mv "$K/.rime-unpack/rime" "$SHARED"; fi
# Anything else the archive carries lands in the kit as tar would put it.
cp -a "$K/.rime-unpack/." "$K/"
rm -rf "$USERDIR/build"
mv "$USERDIR/.unpack/build" "$USERDIR/build"
rm -rf "$K/.rime-unpack" "$USERDIR/.unpack"
mkdir -p "$USERDIR/rime_frost.userdb" "$USERDIR/sync" "$USERDIR/trash"
if [ ! -f "$USERDIR/installation.yaml" ]; then
  {
    echo 'distribution_code_name: "tovikan"'
    echo 'distribution_name: "tovikan"'
    echo 'distribution_version: 1.0'
    echo "install_time: \"$(date)\""
    echo "installation_id: \"$(cat /proc/sys/kernel/random/uuid)\""
    echo 'rime_version: 1.11.2'
  } > "$USERDIR/installation.yaml"
fi
printf 'var:\n  last_build_time: %s\n' "$(date +%s)" > "$USERDIR/user.yaml"
echo "$NEW" > "$MARK"
say "    ✓ 词库就绪 (拼音 + 五笔86)" "    ✓ dictionary ready (Pinyin + Wubi86)"
