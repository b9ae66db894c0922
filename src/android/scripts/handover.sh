#!/bin/bash
# Hands the APK job to Android: a new value of paper.exec, set through the
# property service socket inside adbd's root, makes Android run
# /data/local/tmp/exec.sh. STAMP is the new value's time part.
set -e
m() { if [ "${UI_LANG:-}" = en ]; then printf '%s' "$2"; else printf '%s' "$1"; fi; }
rm -f /android-data/local/tmp/out.txt
ADBD=""
for c in /proc/[0-9]*/comm; do
  if [ "$(cat "$c" 2>/dev/null)" = adbd ]; then
    ADBD=${c%/comm}
    ADBD=${ADBD#/proc/}
    break
  fi
done
if [ -z "$ADBD" ]; then
  m "Android 还没起完 (无 adbd), 稍后再试" "Android has not finished starting (no adbd); try again later"
  echo
  exit 1
fi
/home/root/propset "/proc/$ADBD/root/dev/socket/property_service" paper.exec "install-${STAMP:?}"
m "安装任务已交给 Android" "The install was handed to Android"
echo
