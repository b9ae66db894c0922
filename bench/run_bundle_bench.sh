#!/usr/bin/env bash
# Bundle verification and download throughput against sha256sum and curl, on the
# same bytes in one run, and the peak memory of verifying and downloading a large
# bundle. Usage: bench/run_bundle_bench.sh BUILD_DIR [MEGABYTES]   (default 600)
set -euo pipefail
build=$1
mb=${2:-600}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/bundle_bench
work=$(mktemp -d /tmp/veyra-bench-XXXXXX)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

secs() { sed -n 's/.*seconds=\([0-9.]*\).*/\1/p'; }
rss() { sed -n 's/.*maxrss_kb=\([0-9]*\).*/\1/p'; }
now() { date +%s.%N; }

mkdir -p "$work/www" "$work/cache"
head -c "$((mb * 1024 * 1024))" /dev/urandom > "$work/member.bin"
"$bin" make "$work/www/android-rmppm-bundle.zip" "$work/member.bin"
rm "$work/member.bin"
# The member's own bytes, for sha256sum.
unzip -p "$work/www/android-rmppm-bundle.zip" android/android-system.tar.gz > "$work/member.bin"
cat "$work/www/android-rmppm-bundle.zip" "$work/member.bin" > /dev/null  # warm the page cache

t0=$(now); sha256sum "$work/member.bin" > /dev/null; t1=$(now)
sha=$(echo "$t1 - $t0" | bc -l)
out=$("$bin" verify "$work/www/android-rmppm-bundle.zip")
ver=$(echo "$out" | secs); ver_rss=$(echo "$out" | rss)

sh "$here/../tests/netx/make_certs.sh" "$work"
python3 "$here/../tests/netx/https_server.py" --dir "$work/www" --cert "$work/server.pem" --key "$work/server.key" > "$work/port" &
server=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '{print $2}' "$work/port")
url="https://127.0.0.1:$port/files/android-rmppm-bundle.zip"

t0=$(now); curl -s --cacert "$work/ca.pem" -o "$work/curl.zip" "$url"; t1=$(now)
curl_s=$(echo "$t1 - $t0" | bc -l)
out=$("$bin" fetch "$url" "$work/ca.pem" "$work/fetch.zip")
fetch=$(echo "$out" | secs)
cmp -s "$work/curl.zip" "$work/fetch.zip" || { echo "fetched bytes differ" >&2; exit 1; }
out=$("$bin" download "$url" "$work/ca.pem" "$work/cache")
dl=$(echo "$out" | secs); dl_rss=$(echo "$out" | rss)

printf 'bundle of %d MB\n' "$mb"
printf 'verify:   sha256sum %.2fs, Bundle::Open+Verify %.2fs, ratio (ours/sha256sum) %.2f, peak RSS %d MB\n' \
  "$sha" "$ver" "$(echo "$ver / $sha" | bc -l)" "$((ver_rss / 1024))"
printf 'download: curl %.2fs, netx %.2fs, ratio (ours/curl) %.2f\n' "$curl_s" "$fetch" "$(echo "$fetch / $curl_s" | bc -l)"
printf 'DownloadBundle (download + verify): %.2fs, peak RSS %d MB (goal < 64 MB)\n' "$dl" "$((dl_rss / 1024))"
