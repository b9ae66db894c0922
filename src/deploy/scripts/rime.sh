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
mkdir -p /home/root/tovikan "$USERDIR"
rm -rf "$SHARED"
tar -xzf "$STAGE/rime-runtime-data.tar.gz" -C /home/root/tovikan --no-same-owner
rm -rf "$USERDIR/build"
tar -xzf "$PKG" -C "$USERDIR" --no-same-owner
if [ ! -f "$USERDIR/build/rime_frost.table.bin" ]; then
  say "    ✗ 词库解包失败" "    ✗ failed to unpack the dictionary"
  exit 1
fi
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
