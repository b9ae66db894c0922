#!/bin/bash
# AppLoad and its framebuffer shims. xovi loads every file in extensions.d and stops
# with "processed more than once" on two copies of one extension, so no backup
# may ever stay there.
set -eu
EXT=/home/root/xovi/extensions.d
SHIMS=/home/root/shims
mkdir -p "$EXT" "$SHIMS"
rm -f "$EXT/appload.so.bak" "$EXT/appload.so.old"
mv -f /tmp/appload.so "$EXT/appload.so"
mv -f /tmp/qtfb-shim.so "$SHIMS/qtfb-shim.so"
mv -f /tmp/qtfb-shim-32bit.so "$SHIMS/qtfb-shim-32bit.so"
chmod 755 "$EXT/appload.so" "$SHIMS/qtfb-shim.so" "$SHIMS/qtfb-shim-32bit.so"
if [ -e /home/root/xovi/inactive-extensions/appload.so ]; then
  cp -f "$EXT/appload.so" /home/root/xovi/inactive-extensions/appload.so
fi
