#!/usr/bin/env bash
# Builds a factory Android bundle whose system package is MEGABYTES large (random
# payload, so gzip cannot shrink it), then runs android_upload_bench on it.
# Usage: bench/run_android_bench.sh BUILD_DIR [MEGABYTES]   (default 600; needs root)
set -euo pipefail
build=$1
mb=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/veyra-abench-XXXXXX)
trap 'rm -rf "$work"' EXIT

small=$("$here/../tests/sim/factory" android "$work/f")
mkdir -p "$work/x" "$work/sys"
(cd "$work/x" && unzip -q "$small")
tar -xzf "$work/x/android/android-system.tar.gz" -C "$work/sys"
head -c "$((mb * 1000 * 1000 - 200000))" /dev/urandom > "$work/sys/android-system/system/payload.bin"
tar -czf "$work/x/android/android-system.tar.gz" -C "$work/sys" android-system
rm -rf "$work/sys"
python3 - "$work/x" "$work/bundle.zip" <<'PY'
import hashlib, json, os, sys, zipfile
root, out = sys.argv[1], sys.argv[2]
m = json.load(open(os.path.join(root, "manifest.json")))
files = {}
for name in sorted(m["files"]):
    h = hashlib.sha256()
    with open(os.path.join(root, name), "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    files[name] = {"size": os.path.getsize(os.path.join(root, name)), "sha256": h.hexdigest()}
m["files"] = files
with zipfile.ZipFile(out, "w") as z:
    z.writestr("manifest.json", json.dumps(m, indent=2) + "\n")
    for name in sorted(files):
        z.write(os.path.join(root, name), name,
                zipfile.ZIP_STORED if name.endswith(".tar.gz") else zipfile.ZIP_DEFLATED)
PY
"$build/bench/android_upload_bench" "$work/bundle.zip" "$work/x/android"
