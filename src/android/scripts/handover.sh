#!/bin/bash
# Hands the APK job to Android: a new value of paper.exec, set through the
# property service socket inside adbd's root, makes Android run
# /data/local/tmp/exec.sh. STAMP is the new value's time part.
set -e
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
  echo "Android 还没起完 (无 adbd), 稍后再试"
  exit 1
fi
/home/root/propset "/proc/$ADBD/root/dev/socket/property_service" paper.exec "install-${STAMP:?}"
echo "安装任务已交给 Android"
