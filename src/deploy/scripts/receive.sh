#!/bin/sh
# Tar receive step: unpacks the deployment's gzip tar stream (standard input) at /.
# Owners never come from the archive: a desktop user id on /home/root would lock
# out the SSH login and xochitl.
set -e
mount -o remount,rw / 2>/dev/null || true
mkdir -p /home/root/.local/share/tovikan/fonts /home/root/.local/share/tovikan/screens \
  /home/root/.local/share/tovikan/veyra/apps /home/root/.local/share/tovikan/veyra/data \
  /home/root/.local/share/fonts /usr/share/remarkable/xochitl/translations \
  /home/root/xovi/exthome/qt-resource-rebuilder
# The built-in apps belong to the installer alone: tar never removes an app that a
# newer bundle dropped, so the folder is emptied before every unpack.
rm -rf /home/root/tovikan/veyra/apps
cd /
tar -xzf - --no-same-owner --no-same-permissions
# Never recursively on all of /home/root: Android's data lives there too.
chown root:root /home/root 2>/dev/null || true
chown -R root:root /home/root/tovikan /home/root/xovi /home/root/slatehaven \
  /home/root/.local/share/tovikan 2>/dev/null || true
chmod 755 /home/root
if [ -d /home/root/.ssh ]; then chmod 700 /home/root/.ssh; fi
if [ -f /home/root/.ssh/authorized_keys ]; then chmod 600 /home/root/.ssh/authorized_keys; fi
# The store's language pack may carry newer translations than the bundle.
PACK=/home/root/.local/share/tovikan/veyra/apps/langpack/translations
if [ -e /home/root/tovikan/.langpack_version ] && [ -d "$PACK" ]; then
  for L in zh_CN zh_TW ja ko; do
    if [ -f "$PACK/reMarkable_$L.qm" ]; then
      cp -f "$PACK/reMarkable_$L.qm" /usr/share/remarkable/xochitl/translations/
      cp -f "$PACK/reMarkable_$L.qm" /home/root/tovikan/static/
    fi
  done
fi
exit 0
