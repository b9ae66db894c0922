#!/usr/bin/env bash
# Bundle verification and download throughput against sha256sum and curl, on the
# same bytes, and the peak memory of verifying and downloading a large bundle.
# Every figure is the median of RUNS runs (default 5), shown with the median
# 1-minute load average at the time and the CPU time the program used: on a
# shared machine the wall time alone says little.
# Usage: bench/run_bundle_bench.sh BUILD_DIR [MEGABYTES]   (default 600)
# Goals: download + verify <= 1.05x the download alone; verify of a bundle on
# disk >= 1.5 GB/s (or >= 0.9x one core's SHA-256 rate); peak memory <= 64 MB.
set -euo pipefail
build=$1
mb=${2:-600}
runs=${RUNS:-5}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bench/bundle_bench
work=$(mktemp -d /tmp/veyra-bench-XXXXXX)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
now() { date +%s.%N; }
load() { cut -d' ' -f1 /proc/loadavg; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
# record NAME SECONDS CPU RSS_KB: one run's figures, with the load at the time.
record() { echo "$2 $3 $4 $(load)" >> "$work/$1.runs"; }
med() { cut -d' ' -f"$2" "$work/$1.runs" | median; }

mkdir -p "$work/www" "$work/cache"
head -c "$((mb * 1024 * 1024))" /dev/urandom > "$work/member.bin"
"$bin" make "$work/www/android-rmppm-bundle.zip" "$work/member.bin"
"$bin" make "$work/www/four.zip" "$work/member.bin" 4
rm "$work/member.bin"
# The member's own bytes, for sha256sum.
unzip -p "$work/www/android-rmppm-bundle.zip" android/android-system.tar.gz > "$work/member.bin"

sh "$here/../tests/netx/make_certs.sh" "$work" > /dev/null 2>&1
python3 "$here/../tests/netx/https_server.py" --dir "$work/www" --cert "$work/server.pem" --key "$work/server.key" > "$work/port" &
server=$!
for _ in $(seq 100); do grep -q PORT "$work/port" 2>/dev/null && break; sleep 0.1; done
port=$(awk '{print $2}' "$work/port")
url="https://127.0.0.1:$port/files/android-rmppm-bundle.zip"

for i in $(seq "$runs"); do
  cat "$work/www/android-rmppm-bundle.zip" "$work/www/four.zip" "$work/member.bin" > /dev/null  # warm the page cache
  out=$("$bin" sha "$mb"); record sha "$(echo "$out" | field seconds)" "$(echo "$out" | field cpu)" 0
  t0=$(now); sha256sum "$work/member.bin" > /dev/null; t1=$(now)
  record sha256sum "$(echo "$t1 - $t0" | bc -l)" 0 0
  for what in verify:android-rmppm-bundle.zip verify4:four.zip; do
    out=$("$bin" verify "$work/www/${what#*:}")
    record "${what%%:*}" "$(echo "$out" | field seconds)" "$(echo "$out" | field cpu)" "$(echo "$out" | field maxrss_kb)"
  done
  t0=$(now); curl -s --cacert "$work/ca.pem" -o "$work/curl.zip" "$url"; t1=$(now)
  record curl "$(echo "$t1 - $t0" | bc -l)" 0 0
  # The download alone and the download with verification, back to back so that
  # both meet the same load.
  out=$("$bin" fetch "$url" "$work/ca.pem" "$work/fetch.zip")
  record fetch "$(echo "$out" | field seconds)" "$(echo "$out" | field cpu)" "$(echo "$out" | field maxrss_kb)"
  cmp -s "$work/curl.zip" "$work/fetch.zip" || { echo "fetched bytes differ" >&2; exit 1; }
  out=$("$bin" download "$url" "$work/ca.pem" "$work/cache")
  record download "$(echo "$out" | field seconds)" "$(echo "$out" | field cpu)" "$(echo "$out" | field maxrss_kb)"
  echo "download/fetch $(echo "$out" | field seconds) $(tail -1 "$work/fetch.runs" | cut -d' ' -f1)" >> "$work/ratio.runs"
done

gbs() { echo "$mb / 1024 / $1" | bc -l; }
printf 'bundle of %d MB, %d runs; medians, with the median 1-minute load average (this machine: %d cores)\n' "$mb" "$runs" "$(nproc)"
printf 'one core SHA-256:        %.2fs (%.2f GB/s), load %.1f\n' "$(med sha 1)" "$(gbs "$(med sha 1)")" "$(med sha 4)"
printf 'sha256sum:               %.2fs, load %.1f\n' "$(med sha256sum 1)" "$(med sha256sum 4)"
printf 'verify, 1 member:        %.2fs (%.2f GB/s, %.2fx one core SHA-256), cpu %.2fs, peak RSS %d MB, load %.1f\n' \
  "$(med verify 1)" "$(gbs "$(med verify 1)")" "$(echo "$(med sha 1) / $(med verify 1)" | bc -l)" "$(med verify 2)" \
  "$(($(med verify 3 | cut -d. -f1) / 1024))" "$(med verify 4)"
printf 'verify, 4 members:       %.2fs (%.2f GB/s), cpu %.2fs, peak RSS %d MB, load %.1f\n' \
  "$(med verify4 1)" "$(gbs "$(med verify4 1)")" "$(med verify4 2)" "$(($(med verify4 3 | cut -d. -f1) / 1024))" "$(med verify4 4)"
printf 'download: curl %.2fs, netx %.2fs (ratio %.2f), cpu %.2fs, load %.1f\n' "$(med curl 1)" "$(med fetch 1)" \
  "$(echo "$(med fetch 1) / $(med curl 1)" | bc -l)" "$(med fetch 2)" "$(med fetch 4)"
ratios=$(awk '{printf "%.3f\n", $2 / $3}' "$work/ratio.runs")
printf 'DownloadBundle (download + verify): %.2fs, cpu %.2fs, peak RSS %d MB (goal < 64 MB), load %.1f\n' \
  "$(med download 1)" "$(med download 2)" "$(($(med download 3 | cut -d. -f1) / 1024))" "$(med download 4)"
printf 'download + verify / download alone, run by run: %s; median %.3f (goal <= 1.05)\n' \
  "$(echo "$ratios" | tr '\n' ' ')" "$(echo "$ratios" | median)"
