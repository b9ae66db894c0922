#!/bin/bash
# Installs xovi over whatever is there without disturbing it: every file is renamed
# into place (a library a running process has mapped stays intact) and extensions
# that another tool installed stay. XOVI_TAR names the uploaded archive in /tmp.
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
# A cut link must not end it half-way: lines go through a forwarder that drops
# what the link no longer takes.
trap '' PIPE HUP
exec > >(while IFS= read -r l || [ -n "$l" ]; do printf '%s\n' "$l" 2>/dev/null || true; done) 2>&1
set -e
: "${XOVI_TAR:?}"
rm -rf /home/root/.xovi-staging
mkdir -p /home/root/.xovi-staging
cd /home/root/.xovi-staging
tar -xzf "/tmp/$XOVI_TAR" --no-same-owner --no-same-permissions
cd xovi
find . -type d | while IFS= read -r d; do mkdir -p "/home/root/xovi/$d" || exit 1; done
find . ! -type d | while IFS= read -r f; do mv -f "$f" "/home/root/xovi/$f" || exit 1; done
cd /
rm -rf /home/root/.xovi-staging
cp /tmp/xochitl-xovi /home/root/xovi/xochitl-xovi.new
mv -f /home/root/xovi/xochitl-xovi.new /home/root/xovi/xochitl-xovi
chmod +x /home/root/xovi/xochitl-xovi
chown -R root:root /home/root/xovi
rm -f "/tmp/$XOVI_TAR" /tmp/xochitl-xovi
echo "  ✓ xovi $(m "部署完成" "deployed")"
