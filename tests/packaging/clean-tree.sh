#!/usr/bin/env bash
# Prints the path of a clean Debian 12 tree (debootstrap minbase with the host's
# package sources), as a user's fresh machine would be before installing our
# package. Built once per change of this script and kept under
# /var/cache/veyra-deb-tree/<key>; a lock keeps two runs from building it at once.
set -euo pipefail
cache=/var/cache/veyra-deb-tree
key=$( { cat "$0"; cat /etc/apt/sources.list.d/debian.sources 2>/dev/null || true; } | sha256sum | cut -c1-16)
tree=$cache/$key
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 900 9 || { echo "clean-tree: another build held the lock for 15 minutes" >&2; exit 1; }
if [ ! -f "$tree/.complete" ]; then
  rm -rf "$tree"
  mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "clean-tree: debootstrap bookworm from $mirror (once per machine, a few minutes)" >&2
  debootstrap --variant=minbase bookworm "$tree/root" "$mirror" >"$cache/debootstrap.log" 2>&1 \
    || { tail -n 30 "$cache/debootstrap.log" >&2; exit 1; }
  # The same sources as the host, so the libraries the package was linked against
  # (security and point-release updates included) are there to install.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    rm -f "$tree/root/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/debian.sources "$tree/root/etc/apt/sources.list.d/"
  fi
  rm -rf "$tree/root/var/cache/apt/archives/"*.deb
  touch "$tree/.complete"
fi
mkdir -p "$cache/archives/partial"
echo "$tree/root"
