#!/bin/bash
# AppLoad and its framebuffer shims. xovi loads every file in extensions.d and stops
# with "processed more than once" on two copies of one extension, so no backup
# may ever stay there.
# The files come from /tmp, another file system: a move would copy into place, so
# a cut or a full disk could leave a truncated extension that xovi then loads.
# Each is copied beside its target (outside extensions.d), synced and renamed.
trap '' PIPE HUP
set -eu
EXT=/home/root/xovi/extensions.d
SHIMS=/home/root/shims
STAGE=/home/root/xovi/.appload-new
mkdir -p "$EXT" "$SHIMS"
rm -f "$EXT/appload.so.bak" "$EXT/appload.so.old"
rm -rf "$STAGE"
mkdir -p "$STAGE"
if ! cp /tmp/appload.so /tmp/qtfb-shim.so /tmp/qtfb-shim-32bit.so "$STAGE/" ||
  ! cp "$STAGE/qtfb-shim.so" "$SHIMS/.qtfb-shim.so.new" ||
  ! cp "$STAGE/qtfb-shim-32bit.so" "$SHIMS/.qtfb-shim-32bit.so.new"; then
  rm -rf "$STAGE" "$SHIMS/.qtfb-shim.so.new" "$SHIMS/.qtfb-shim-32bit.so.new"
  exit 1
fi
chmod 755 "$STAGE/appload.so" "$SHIMS/.qtfb-shim.so.new" "$SHIMS/.qtfb-shim-32bit.so.new"
sync
mv -f "$STAGE/appload.so" "$EXT/appload.so"
mv -f "$SHIMS/.qtfb-shim.so.new" "$SHIMS/qtfb-shim.so"
mv -f "$SHIMS/.qtfb-shim-32bit.so.new" "$SHIMS/qtfb-shim-32bit.so"
rm -rf "$STAGE"
rm -f /tmp/appload.so /tmp/qtfb-shim.so /tmp/qtfb-shim-32bit.so
if [ -e /home/root/xovi/inactive-extensions/appload.so ]; then
  cp -f "$EXT/appload.so" /home/root/xovi/inactive-extensions/appload.so
fi
