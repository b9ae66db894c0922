# Builds a tablet's disks: two root slots (ext4 images, identical at first) and /home.
# Sourced by the tablet command after profile_load; uses SIM_DIR, ST (state dir), CACHE.
# shellcheck shell=bash

# The reMarkable system runs Debian's systemd: a minbase tree built with
# debootstrap once per change of its inputs and kept outside the clone (shared
# by every clone and state folder of this machine; a fresh machine builds it in
# its first run, about two to four minutes).
ROOTFS_CACHE=${VEYRA_SIM_ROOTFS:-/var/cache/veyra-sim-rootfs}
ROOTFS_PKGS=systemd,systemd-sysv,dbus,dropbear-bin,busybox
# Programs that stay Debian's (GNU or systemd's); every other BusyBox applet
# replaces its Debian namesake, so the shell tools answer as the tablet's do.
ROOTFS_KEEP=" bash sh tar gzip mount umount losetup mountpoint pivot_root flock init reboot halt poweroff shutdown
  linuxrc switch_root run-init getty login su nologin "

# The Debian mirror apt already uses on this machine.
rootfs_mirror() {
  local u
  u=$(grep -hsE '^[[:space:]]*(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources |
    grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ')
  echo "${u:-http://deb.debian.org/debian}"
}

# $1 tree to make, $2 Debian suite.
rootfs_build() {
  local r=$1 a
  debootstrap --variant=minbase --include="$ROOTFS_PKGS" "$2" "$r" "$(rootfs_mirror)" || return 1
  # What a tablet never uses: package caches, documentation, translations.
  rm -rf "$r"/var/cache/apt/* "$r"/var/lib/apt/lists/* "$r"/usr/share/doc/* "$r"/usr/share/man/* \
    "$r"/usr/share/info/* "$r"/usr/share/locale/* "$r"/usr/share/lintian "$r"/var/log/*.log "$r"/var/log/apt
  # Timers and services of a Debian install that have nothing to do on a tablet.
  rm -f "$r"/etc/systemd/system/timers.target.wants/* "$r"/etc/systemd/system/getty.target.wants/* \
    "$r"/etc/systemd/system/multi-user.target.wants/e2scrub_reap.service \
    "$r"/etc/systemd/system/sysinit.target.wants/systemd-pstore.service
  for a in $(chroot "$r" /usr/bin/busybox --list); do
    case "$ROOTFS_KEEP" in *" $a "*) continue ;; esac
    if [ -e "$r/usr/sbin/$a" ] || [ -L "$r/usr/sbin/$a" ]; then ln -sfn ../bin/busybox "$r/usr/sbin/$a"
    else ln -sfn busybox "$r/usr/bin/$a"; fi
  done
  ln -sfn bash "$r/usr/bin/sh"
  : > "$r/etc/machine-id"
}

# Prints the cached tree, building it first when it is missing.
rootfs_base() {
  local suite key t
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  key=$( { echo "$suite $ROOTFS_PKGS $ROOTFS_KEEP"; declare -f rootfs_build; } | md5sum | cut -c1-12)
  t=$ROOTFS_CACHE/$suite-$key
  mkdir -p "$ROOTFS_CACHE"
  (
    flock 5
    [ -d "$t" ] && exit 0
    command -v debootstrap >/dev/null || { echo "tablet: debootstrap is missing (scripts/setup.sh installs it)" >&2; exit 1; }
    echo "tablet: building the tablets' Debian tree in $t (once; a few minutes)" >&2
    rm -rf "$t.tmp"
    if ! rootfs_build "$t.tmp" "$suite" > "$ROOTFS_CACHE/build.log" 2>&1; then
      tail -n 20 "$ROOTFS_CACHE/build.log" >&2
      rm -rf "$t.tmp"
      exit 1
    fi
    mv "$t.tmp" "$t"
  ) 5>"$ROOTFS_CACHE/.lock" || return 1
  echo "$t"
}

# Compiles the C helpers once per source (named by its digest: state folders are
# shared by clones and branches whose sources differ); shared by all tablets of
# this state folder, so builds hold the cache lock. Sets SHIM, XOCHITL, PROPSVC.
build_helpers() {
  mkdir -p "$CACHE"
  SHIM=$CACHE/simshim-$(md5sum < "$SIM_DIR/lib/simshim.c" | cut -c1-12).so
  XOCHITL=$CACHE/xochitl-$(md5sum < "$SIM_DIR/standins/xochitl.c" | cut -c1-12)
  PROPSVC=$CACHE/propsvc-$(md5sum < "$SIM_DIR/standins/propsvc.c" | cut -c1-12)
  ( flock 7; build_helpers_locked ) 7>"$CACHE/.lock"
}

build_helpers_locked() {
  if [ ! -e "$SHIM" ]; then
    gcc -shared -fPIC -O2 -Wall -o "$SHIM.tmp" "$SIM_DIR/lib/simshim.c" -ldl && mv "$SHIM.tmp" "$SHIM" || return 1
  fi
  if [ ! -e "$XOCHITL" ]; then
    gcc -O2 -Wall -o "$XOCHITL.tmp" "$SIM_DIR/standins/xochitl.c" && mv "$XOCHITL.tmp" "$XOCHITL" || return 1
  fi
  if [ ! -e "$PROPSVC" ]; then
    gcc -O2 -Wall -o "$PROPSVC.tmp" "$SIM_DIR/standins/propsvc.c" && mv "$PROPSVC.tmp" "$PROPSVC" || return 1
  fi
}

# $1 staging dir of the root file system, $2 the Debian tree. The tree's
# libraries stay in the cache and are bound in read-only at each boot, so the
# slots hold little more than the tablet's own files.
stage_root() {
  local r=$1 base=$2 a
  mkdir -p "$r"
  tar -C "$base" --exclude=./usr/lib/x86_64-linux-gnu -cf - . | tar -C "$r" -xf - || return 1
  mkdir -p "$r/usr/lib/x86_64-linux-gnu" "$r/usr/lib/sim" "$r"/{home,media,var/volatile,var/log/journal,boot}
  mkdir -p "$r/usr/share/remarkable/xochitl/translations" "$r/lib/modules/$P_KREL"
  # As on the tablet: a relative link (an init wrapper's install keeps it as its backup).
  ln -sfn ../lib/systemd/systemd "$r/usr/sbin/init"
  # The tablet's own programs.
  install -m 0755 "$SIM_DIR/standins/android-init" "$r/usr/lib/sim/android-init"
  install -m 0755 "$PROPSVC" "$r/usr/lib/sim/propsvc"
  install -m 0755 "$SIM_DIR/standins/android-pm" "$r/usr/lib/sim/pm"
  install -m 0755 "$SIM_DIR/lib/inside.sh" "$r/usr/lib/sim/inside"
  if [ "$P_ROOTDEV" = 1 ]; then install -m 0755 "$SIM_DIR/standins/rootdev" "$r/usr/bin/rootdev"; fi
  install -m 0755 "$XOCHITL" "$r/usr/bin/xochitl"
  install -m 0644 "$SHIM" "$r/usr/lib/sim/simshim.so"
  : > "$r/lib/modules/$P_KREL/modules.dep"
  for a in zh_CN ja; do printf 'stock %s translation\n' "$a" > "$r/usr/share/remarkable/xochitl/translations/reMarkable_$a.qm"; done
  if [ -n "$P_STOCK_KERNEL" ]; then
    head -c 4096 /dev/zero | tr '\0' 'K' > "$r/boot/$P_STOCK_KERNEL"
    ln -s "$P_STOCK_KERNEL" "$r/boot/fitImage.ahab"
  fi
  # /etc of the root file system: the overlay's lower layer.
  printf '%s\n' "$P_FW" > "$r/etc/version"
  rm -f "$r/etc/os-release"
  cat > "$r/etc/os-release" <<OS
ID=codex
NAME="Codex Linux"
VERSION="5.0.58-dirty"
VERSION_ID=5.0.58-dirty
PRETTY_NAME="Codex Linux 5.0.58-dirty (kirkstone)"
IMG_VERSION="$P_IMG"
OS
  sed -i 's#^root:.*#root:x:0:0:root:/home/root:/bin/sh#' "$r/etc/passwd"
  printf '/bin/sh\n/bin/bash\n' > "$r/etc/shells"
  printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' > "$r/etc/nsswitch.conf"
  printf '127.0.0.1 localhost\n' > "$r/etc/hosts"
  echo reMarkable > "$r/etc/hostname"
  echo /usr/lib/sim/simshim.so > "$r/etc/ld.so.preload"
  printf 'export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin\n' > "$r/etc/profile"
  mkdir -p "$r/etc/dropbear" "$r/etc/systemd/journald.conf.d"
  # The journal spans boots on the root file system, small enough for the small disks.
  printf '[Journal]\nStorage=persistent\nSystemMaxUse=8M\nSystemMaxFileSize=1M\n' > "$r/etc/systemd/journald.conf.d/tablet.conf"
  # Stock units.
  cat > "$r/lib/systemd/system/dropbear.service" <<'U'
[Unit]
Description=SSH server

[Service]
ExecStart=/usr/sbin/dropbear -F -E -p 22 -r /etc/dropbear/dropbear_ed25519_host_key -r /etc/dropbear/dropbear_ecdsa_host_key
Restart=always

[Install]
WantedBy=multi-user.target
U
  cat > "$r/lib/systemd/system/xochitl.service" <<'U'
[Unit]
Description=reMarkable main application
StartLimitIntervalSec=600
StartLimitBurst=4

[Service]
ExecStart=/usr/bin/xochitl --system
Restart=on-failure
WatchdogSec=60
Environment="HOME=/home/root"

[Install]
WantedBy=multi-user.target
U
  # The boot faults chosen on the host, as units (lib/inside.sh) that hold up
  # nothing else of the boot.
  cat > "$r/lib/systemd/system/sim-home-late.service" <<'U'
[Unit]
Description=Simulated tablet: /home unlocks late
ConditionPathExists=/run/sim/home-late

[Service]
ExecStart=/usr/lib/sim/inside home-late
U
  cat > "$r/lib/systemd/system/sim-bootloop.service" <<'U'
[Unit]
Description=Simulated tablet: boot watchdog of the interface
ConditionPathExists=/run/sim/bootloop

[Service]
ExecStart=/usr/lib/sim/inside bootloop
U
  mkdir -p "$r/lib/systemd/system/multi-user.target.wants"
  for a in dropbear xochitl sim-home-late sim-bootloop; do
    ln -s "../$a.service" "$r/lib/systemd/system/multi-user.target.wants/$a.service"
  done
}

stage_home() {
  local h=$1
  mkdir -p "$h/root/.ssh"
  chmod 0700 "$h/root" "$h/root/.ssh"
  : > "$h/root/.ssh/authorized_keys"
  chmod 0600 "$h/root/.ssh/authorized_keys"
}

# The tablet's own secrets: root's password and the SSH host keys.
stage_secrets() {
  local r=$1
  local h
  h=$(busybox mkpasswd -m sha512 "$PASSWORD")
  sed -i "s#^root:[^:]*:#root:$h:#" "$r/etc/shadow"
  chmod 0600 "$r/etc/shadow"
  # Its own machine id: the journal of one tablet spans its boots.
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' > "$r/etc/machine-id"; echo >> "$r/etc/machine-id"
  dropbearkey -t ed25519 -f "$r/etc/dropbear/dropbear_ed25519_host_key" >/dev/null 2>&1
  dropbearkey -t ecdsa -s 256 -f "$r/etc/dropbear/dropbear_ecdsa_host_key" >/dev/null 2>&1
}

# The root tree of a profile is the same for every tablet: built once per change
# of the simulator's files and copied from then on.
template_root() {
  local key t base
  base=$(rootfs_base) || return 1
  key=$( { cat "$SIM_DIR/lib/mkroot.sh" "$SIM_DIR/lib/inside.sh" "$SIM_DIR"/standins/*; echo "$P_NAME $base $SHIM $XOCHITL $PROPSVC"; } | md5sum | cut -c1-12)
  # Named apart from the trees older copies of this script keep in the same folder.
  t=$CACHE/root-nspawn-$P_NAME-$key
  if [ ! -d "$t" ]; then
    rm -rf "$CACHE/root-nspawn-$P_NAME-"* "$t.tmp"
    stage_root "$t.tmp" "$base" || return 1
    mv "$t.tmp" "$t"
  fi
  echo "$t"
}

# Makes ST/slot-a.img, ST/slot-b.img and ST/home.img.
make_disks() {
  local stage=$ST/stage
  rm -rf "$stage"; mkdir -p "$stage/home"
  # Under the cache lock: another start may be rebuilding the tree (and removing the old one).
  (
    flock 7
    t=$(template_root) || exit 1
    cp -a "$t" "$stage/root"
  ) 7>"$CACHE/.lock" || return 1
  stage_secrets "$stage/root"
  stage_home "$stage/home"
  local mk=(mkfs.ext4 -q -F -m 0 -E lazy_itable_init=1,lazy_journal_init=1)
  "${mk[@]}" -L root-a -d "$stage/root" "$ST/slot-a.img" "${ROOT_MB}M" >/dev/null || return 1
  "${mk[@]}" -L root-b -d "$stage/root" "$ST/slot-b.img" "${ROOT_MB}M" >/dev/null || return 1
  "${mk[@]}" -L home -d "$stage/home" "$ST/home.img" "${HOME_MB}M" >/dev/null || return 1
  rm -rf "$stage"
}
