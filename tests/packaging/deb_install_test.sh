#!/usr/bin/env bash
# The Debian package as a user meets it: installed with apt into a clean Debian 12
# tree (every dependency from Debian), started from its menu entry's Exec line
# under Xvfb until it paints its page, then removed: every file it installed goes,
# the user's configuration and logs stay.
#   deb_install_test.sh PACKAGE.deb
# Needs root (mounts, chroot). Last line: "N passed, M failed".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
deb=$(readlink -f "$1")
[ -f "$deb" ] || { echo "no package at $1"; exit 1; }
if [ "$(id -u)" != 0 ]; then echo "SKIPPED: needs root"; exit 0; fi

lower=$(bash "$here/clean-tree.sh") || exit 1
cache=/var/cache/veyra-deb-tree
work=$(mktemp -d /var/tmp/veyra-deb-test-XXXXXX)
# The run's home is under the host's /tmp (bound into the tree), named per run.
home=$(mktemp -d /tmp/veyra-deb-home-XXXXXX)
passed=0 failed=0
check() { # name, then a command that must succeed
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# Everything below runs in a mount namespace of its own: the overlay over the clean
# tree and the binds into it vanish with it, whatever happens.
export lower cache work deb here repo home
# apt in two runs at once (two build trees) would meet on the shared archives'
# lock and fail at once: one install at a time on this machine.
exec 9>"$cache/.install.lock"
flock -w 1200 9 || { echo "another package test held $cache for 20 minutes"; exit 1; }
unshare -m --propagation private bash -s <<'INNER' >"$work/log" 2>&1
set -euo pipefail
root=$work/root
mkdir -p "$work/upper" "$work/ow" "$root"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/upper,workdir=$work/ow" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/dev/shm"
# The host's /tmp: the X server's socket and the test run's home are there.
mount --bind /tmp "$root/tmp"
mount --bind "$cache/archives" "$root/var/cache/apt/archives"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/root/"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
in_root apt-get -o DPkg::Lock::Timeout=300 update -qq
in_root apt-get install -y -qq "/root/$(basename "$deb")"
in_root dpkg -L veyra-assistant >"$work/files"
echo "installed-ok"
# The page is Chinese first: without a font that has its glyphs it shows boxes.
[ -n "$(in_root fc-list :lang=zh-cn family)" ] && echo "cjk-font-ok"
in_root sh -c 'for f in $(dpkg -L veyra-assistant); do [ -d "$f" ] || echo "$f"; done' >"$work/plain-files"
sed -n "s/^Exec=//p" "$root/usr/share/applications/org.veyra_assistant.VeyraAssistant.desktop" >"$work/exec"

# The menu entry's command, run in the tree: the harness starts it like any build.
printf '#!/bin/sh\nexec chroot "%s" /bin/sh -c %q\n' "$root" "exec $(cat "$work/exec")" >"$work/run-installed"
chmod +x "$work/run-installed"
node "$here/installed_program.mjs" "$work/run-installed" "$home" >"$work/paint" 2>&1 || { cat "$work/paint"; exit 3; }
cat "$work/paint"

# The user's own files, as a session of the program leaves them.
mkdir -p "$root/root/.config/veyra-assistant/logs"
echo "known" >"$root/root/.config/veyra-assistant/known_hosts"
echo "audit" >"$root/root/.config/veyra-assistant/logs/20261216-100000.log"
in_root apt-get remove -y -qq veyra-assistant
left=0
while read -r f; do if [ -e "$root$f" ]; then echo "left behind: $f"; left=1; fi; done <"$work/plain-files"
[ "$left" = 0 ] && echo "removed-all-files"
[ -f "$root/root/.config/veyra-assistant/known_hosts" ] && [ -f "$root/root/.config/veyra-assistant/logs/20261216-100000.log" ] && echo "user-files-kept"
INNER
rc=$?
cat "$work/log" | grep -v '^Selecting\|^Preparing\|^Unpacking\|^Setting up\|^Processing' | tail -n 60
echo "inner run: exit $rc"
check "apt installs the package and its dependencies into a clean tree" grep -qx 'installed-ok' "$work/log"
check "a font for the page's Chinese comes with it" grep -qx 'cjk-font-ok' "$work/log"
check "the menu entry's Exec line starts the program and it paints its page" grep -q '^painted ' "$work/log"
check "removal takes every installed file" grep -qx 'removed-all-files' "$work/log"
check "removal leaves the user's configuration and logs" grep -qx 'user-files-kept' "$work/log"
rm -rf "$work" "$home"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
