#!/bin/sh
# Tar receive step: unpacks the deployment's gzip tar stream (standard input) at /.
# Owners never come from the archive: a desktop user id on /home/root would lock
# out the SSH login and xochitl.
# A cut link must not leave it half-way: the tar program fails on the short
# stream, and the step ends through its own failure path.
trap '' PIPE HUP
set -e
J=/home/root/.veyra-job
TR=/usr/share/remarkable/xochitl/translations
STATIC=/home/root/tovikan/static
# The guard reads these files at any moment: each is written whole by a rename.
if [ -d "$J" ]; then mkdir -p "$J/pids" && echo $$ > "$J/pids/.receive.tmp" && mv -f "$J/pids/.receive.tmp" "$J/pids/receive"; fi
mount -o remount,rw / 2>/dev/null || true
mkdir -p /home/root/.local/share/tovikan/fonts /home/root/.local/share/tovikan/screens \
  /home/root/.local/share/tovikan/veyra/apps /home/root/.local/share/tovikan/veyra/data \
  /home/root/.local/share/fonts /usr/share/remarkable/xochitl/translations \
  /home/root/xovi/exthome/qt-resource-rebuilder
# The built-in apps belong to the installer alone: tar never removes an app that a
# newer bundle dropped, so the folder is emptied before every unpack.
rm -rf /home/root/tovikan/veyra/apps
cd /
# The firmware's own translations are not unpacked in place (a cut or a full disk
# would leave them truncated): the same files arrive under $STATIC and replace
# them below, each by a rename.
# tar runs as a process of its own whose reading the install's guard watches: a
# link cut while the stream flows leaves tar waiting for ever (this side never
# learns), and the guard ends a transfer that read nothing for its lease time.
exec 3<&0
tar -xzf - --no-same-owner --no-same-permissions --exclude='./usr/share/remarkable/xochitl/translations/*' <&3 &
TAR_PID=$!
if [ -d "$J/pids" ]; then
  printf '%s\n%s\n' $$ "$TAR_PID" > "$J/pids/.receive.tmp" && mv -f "$J/pids/.receive.tmp" "$J/pids/receive"
fi
wait "$TAR_PID"
exec 3<&-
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
      cp -f "$PACK/reMarkable_$L.qm" "$STATIC/"
    fi
  done
fi
# Into the root file system: each to a temporary name, synced, renamed, so the
# firmware's file is either the old one or the whole new one.
for L in zh_CN zh_TW ja ko; do
  if [ -f "$STATIC/reMarkable_$L.qm" ]; then
    if ! cp -f "$STATIC/reMarkable_$L.qm" "$TR/.reMarkable_$L.qm.veyra-new"; then
      rm -f "$TR/.reMarkable_$L.qm.veyra-new"
      exit 1
    fi
  fi
done
sync
for L in zh_CN zh_TW ja ko; do
  if [ -f "$TR/.reMarkable_$L.qm.veyra-new" ]; then mv -f "$TR/.reMarkable_$L.qm.veyra-new" "$TR/reMarkable_$L.qm"; fi
done
rm -f "$J/pids/receive"
exit 0
