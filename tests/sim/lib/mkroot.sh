# Builds a tablet's disks: two root slots (ext4 images, identical at first) and /home.
# Sourced by the tablet command after profile_load; uses SIM_DIR, ST (state dir), CACHE.
# shellcheck shell=bash

# Host programs the tablet carries besides BusyBox (same names as on the tablet).
HOST_PROGS=(/usr/bin/bash /usr/bin/tar /usr/bin/gzip /usr/bin/mount /usr/bin/umount
  /usr/sbin/losetup /usr/bin/mountpoint /usr/sbin/dropbear /usr/bin/dropbearkey
  /usr/sbin/pivot_root /usr/bin/flock)

# Compiles the C helpers once per source change; shared by all tablets of this
# state folder, so builds hold the cache lock.
build_helpers() {
  mkdir -p "$CACHE"
  ( flock 7; build_helpers_locked ) 7>"$CACHE/.lock"
}

build_helpers_locked() {
  local src out
  for src in "$SIM_DIR/lib/simshim.c" "$SIM_DIR/standins/xochitl.c" "$SIM_DIR/standins/propsvc.c"; do
    case "$src" in
      *simshim.c) out=$CACHE/simshim.so ;;
      *propsvc.c) out=$CACHE/propsvc ;;
      *) out=$CACHE/xochitl ;;
    esac
    if [ ! -e "$out" ] || [ "$src" -nt "$out" ]; then
      if [ "$out" = "$CACHE/simshim.so" ]; then
        gcc -shared -fPIC -O2 -Wall -o "$out.tmp" "$src" -ldl || return 1
      else
        gcc -O2 -Wall -o "$out.tmp" "$src" -ldl || return 1
      fi
      mv "$out.tmp" "$out"
    fi
  done
}

# $1 staging dir of the root file system
stage_root() {
  local r=$1 p a
  mkdir -p "$r"/{bin,sbin,usr/bin,usr/sbin,usr/lib/x86_64-linux-gnu,usr/lib/sim,lib64,lib/systemd/system/multi-user.target.wants}
  mkdir -p "$r"/{etc/systemd/system/multi-user.target.wants,etc/dropbear,home,proc,sys,dev,run,tmp,mnt,media,var/volatile,var/log/journal,var/lib,boot}
  mkdir -p "$r/usr/share/remarkable/xochitl/translations" "$r/lib/modules/$P_KREL"
  chmod 1777 "$r/tmp"
  ln -s ../usr/lib/x86_64-linux-gnu "$r/lib/x86_64-linux-gnu"
  for p in "${HOST_PROGS[@]}"; do
    case "$p" in
      /usr/sbin/*) cp "$p" "$r/usr/sbin/" ;;
      *) cp "$p" "$r/usr/bin/" ;;
    esac
  done
  ln -s ../usr/bin/bash "$r/bin/bash"
  ln -s bash "$r/bin/sh"
  cp /bin/busybox "$r/bin/busybox"
  for a in $(/bin/busybox --list); do
    case "$a" in
      bash|sh|tar|gzip|mount|umount|losetup|init|reboot|halt|poweroff|linuxrc|pivot_root|mountpoint|flock) continue ;;
    esac
    [ -e "$r/bin/$a" ] || ln -s busybox "$r/bin/$a"
  done
  for a in mount umount; do ln -sf ../usr/bin/$a "$r/bin/$a"; done
  ln -sf ../usr/sbin/losetup "$r/sbin/losetup"
  # The tablet's own programs, as stand-ins.
  install -m 0755 "$SIM_DIR/standins/systemd" "$r/lib/systemd/systemd"
  install -m 0755 "$SIM_DIR/standins/unit-runner" "$r/usr/lib/sim/unit-runner"
  install -m 0644 "$SIM_DIR/standins/sim-lib.sh" "$r/usr/lib/sim/lib.sh"
  install -m 0755 "$SIM_DIR/standins/systemctl" "$r/bin/systemctl"
  install -m 0755 "$SIM_DIR/standins/journalctl" "$r/bin/journalctl"
  install -m 0755 "$SIM_DIR/standins/reboot" "$r/sbin/reboot"
  install -m 0755 "$SIM_DIR/standins/android-init" "$r/usr/lib/sim/android-init"
  install -m 0755 "$CACHE/propsvc" "$r/usr/lib/sim/propsvc"
  install -m 0755 "$SIM_DIR/standins/android-pm" "$r/usr/lib/sim/pm"
  ln -s reboot "$r/sbin/poweroff"
  ln -s ../lib/systemd/systemd "$r/sbin/init"
  if [ "$P_ROOTDEV" = 1 ]; then install -m 0755 "$SIM_DIR/standins/rootdev" "$r/usr/bin/rootdev"; fi
  install -m 0755 "$CACHE/xochitl" "$r/usr/bin/xochitl"
  install -m 0644 "$CACHE/simshim.so" "$r/usr/lib/sim/simshim.so"
  : > "$r/lib/modules/$P_KREL/modules.dep"
  for a in zh_CN ja; do printf 'stock %s translation\n' "$a" > "$r/usr/share/remarkable/xochitl/translations/reMarkable_$a.qm"; done
  if [ -n "$P_STOCK_KERNEL" ]; then
    head -c 4096 /dev/zero | tr '\0' 'K' > "$r/boot/$P_STOCK_KERNEL"
    ln -s "$P_STOCK_KERNEL" "$r/boot/fitImage.ahab"
  fi
  # /etc of the root file system: the overlay's lower layer.
  printf '%s\n' "$P_FW" > "$r/etc/version"
  cat > "$r/etc/os-release" <<OS
ID=codex
NAME="Codex Linux"
VERSION="5.0.58-dirty"
VERSION_ID=5.0.58-dirty
PRETTY_NAME="Codex Linux 5.0.58-dirty (kirkstone)"
IMG_VERSION="$P_IMG"
OS
  printf 'root:x:0:0:root:/home/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$r/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$r/etc/group"
  printf '/bin/sh\n/bin/bash\n' > "$r/etc/shells"
  printf 'passwd: files\ngroup: files\nshadow: files\nhosts: files\n' > "$r/etc/nsswitch.conf"
  printf '127.0.0.1 localhost\n' > "$r/etc/hosts"
  echo reMarkable > "$r/etc/hostname"
  echo /usr/lib/sim/simshim.so > "$r/etc/ld.so.preload"
  printf 'export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin\n' > "$r/etc/profile"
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

[Service]
ExecStart=/usr/bin/xochitl --system
Restart=on-failure
RestartSec=1
StartLimitBurst=4
StartLimitIntervalSec=60
Environment="HOME=/home/root"

[Install]
WantedBy=multi-user.target
U
  ln -s ../dropbear.service "$r/lib/systemd/system/multi-user.target.wants/dropbear.service"
  ln -s ../xochitl.service "$r/lib/systemd/system/multi-user.target.wants/xochitl.service"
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
  printf 'root:%s:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n' "$(busybox mkpasswd -m sha512 "$PASSWORD")" > "$r/etc/shadow"
  chmod 0600 "$r/etc/shadow"
  dropbearkey -t ed25519 -f "$r/etc/dropbear/dropbear_ed25519_host_key" >/dev/null 2>&1
  dropbearkey -t ecdsa -s 256 -f "$r/etc/dropbear/dropbear_ecdsa_host_key" >/dev/null 2>&1
}

# The root tree of a profile is the same for every tablet: built once per change
# of the simulator's files and copied from then on.
template_root() {
  local key t
  key=$( { cat "$SIM_DIR/lib/mkroot.sh" "$SIM_DIR"/standins/* "$CACHE/simshim.so"; echo "$P_NAME"; } | md5sum | cut -c1-12)
  t=$CACHE/root-$P_NAME-$key
  if [ ! -d "$t" ]; then
    rm -rf "$CACHE/root-$P_NAME-"* "$t.tmp"
    stage_root "$t.tmp" || return 1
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
