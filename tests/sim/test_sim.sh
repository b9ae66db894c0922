#!/bin/bash
# Tests of the simulated tablet and the bundle factory. Needs root.
# Prints "N passed, M failed" last and exits non-zero on any failure.
set -uo pipefail
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: test_sim.sh needs root (the simulated tablets are Linux namespaces); run it with sudo"
  exit 0
fi
HERE=$(cd "$(dirname "$0")" && pwd)
TABLET=$HERE/tablet
FACTORY=$HERE/factory
export VEYRA_SIM_DIR=${VEYRA_SIM_DIR:-/var/tmp/veyra-sim-test}
WORK=$(mktemp -d /tmp/veyra-sim-test.XXXXXX)
PASS=0; FAIL=0
T0=$SECONDS

ok() { PASS=$((PASS + 1)); echo "ok   - $1"; }
bad() { FAIL=$((FAIL + 1)); echo "FAIL - $1${2:+: $2}"; }
check() { local name=$1; shift; if "$@" >/dev/null 2>&1; then ok "$name"; else bad "$name"; fi; }
expect_eq() { if [ "$2" = "$3" ]; then ok "$1"; else bad "$1" "expected '$3', got '$2'"; fi; }

cleanup() { "$TABLET" stop-all >/dev/null 2>&1; rm -rf "$WORK"; }
trap cleanup EXIT


declare -A PW ADDR
start() { # name profile [options...]
  local n=$1 p=$2 out t=$SECONDS; shift 2
  PW[$n]=""; ADDR[$n]=""   # a failed start fails its checks, not the whole suite (set -u)
  out=$("$TABLET" start --profile "$p" --name "$n" "$@") || { bad "start $n ($p)"; return 1; }
  PW[$n]=$(sed -n 's/^password=//p' <<<"$out"); ADDR[$n]=$(sed -n 's/^addr=//p' <<<"$out")
  echo "#    $n ($p) up in $((SECONDS - t))s"
}
# OpenSSH's own client, password login, a known-hosts file per tablet.
rsh() { # name command [ssh options]
  local n=$1 c=$2; shift 2
  timeout 30 sshpass -p "${PW[$n]}" ssh -o StrictHostKeyChecking=accept-new -o UserKnownHostsFile="$WORK/kh-$n" \
    -o ConnectTimeout=5 -o LogLevel=ERROR -o PubkeyAuthentication=no "$@" "root@${ADDR[$n]}" "$c"
}
in_tab() { local n=$1; shift; "$TABLET" exec "$n" -- "$@"; }
# wait_until SECONDS NAME SCRIPT: polls the tablet until SCRIPT succeeds there (false when it never does).
wait_until() {
  local end=$((SECONDS + $1)) n=$2 c=$3
  until in_tab "$n" sh -c "$c" >/dev/null 2>&1; do [ "$SECONDS" -lt "$end" ] || return 1; sleep 0.5; done
}

# --- three profiles at once, each answering as its model does -----------------
start rm2 rm2 & start rmpp rmpp & start rmppm rmppm --reboot-down 1 & wait
for n in rm2 rmpp rmppm; do "$TABLET" info "$n" > "$WORK/info-$n" || true; PW[$n]=$(sed -n 's/^password=//p' "$WORK/info-$n"); ADDR[$n]=$(sed -n 's/^addr=//p' "$WORK/info-$n"); done
PROBE='cat /proc/1/comm; uname -m; tr -d "\0" < /proc/device-tree/model; echo; cat /sys/class/graphics/fb0/virtual_size
  rootdev 2>/dev/null || echo no-rootdev; grep -q " atomics" /proc/cpuinfo && echo lse || echo no-lse
  head -n 1 /etc/version | grep -qE "^[0-9]{14}$" && echo fw-ok; grep -q "^IMG_VERSION=\"3\." /etc/os-release && echo img-ok
  for f in roota_errcnt rootb_errcnt secboot root_part swu_status swu_applied; do [ -s /sys/devices/platform/lpgpr/$f ] || echo "missing $f"; done
  df -kP / | awk "END{print (\$2 > 200000) ? \"root-size-ok\" : \"root-size-bad\"}"
  df -kP /home | awk "END{print (\$2 > 5000000) ? \"home-size-ok\" : \"home-size-bad\"}"
  command -v bash tar gzip mount losetup wget >/dev/null && echo tools-ok'
while read -r n want; do
  got=$(rsh "$n" "$PROBE" | tr '\n' '|')
  expect_eq "$n answers as its model" "$got" "$want"
done <<'T'
rm2 systemd|armv7l|reMarkable 2.0|1404,1872|no-rootdev|no-lse|fw-ok|img-ok|root-size-ok|home-size-ok|tools-ok|
rmpp systemd|aarch64|reMarkable Ferrari|2160,2880|/dev/mmcblk0p2|lse|fw-ok|img-ok|root-size-ok|home-size-ok|tools-ok|
rmppm systemd|aarch64|reMarkable Chiappa|1696,954|/dev/mmcblk0p2|lse|fw-ok|img-ok|root-size-ok|home-size-ok|tools-ok|
T
expect_eq "device-tree model ends in NUL" "$(rsh rmpp 'tail -c 1 /proc/device-tree/model | od -An -tx1 | tr -d " "')" 00
expect_eq "rootdev names the slots" "$(rsh rmpp 'rootdev --next-boot; rootdev --inactive' | tr '\n' ' ')" "/dev/mmcblk0p2 /dev/mmcblk0p3 "
# sshpass exits 5 when the server asks again ("incorrect password"), 255 when ssh cannot connect.
timeout 20 sshpass -p wrong ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@${ADDR[rmpp]} true 2>/dev/null
expect_eq "wrong password is refused" "$?" 5
check "start with a running name is idempotent" bash -c "'$TABLET' start --profile rmpp --name rmpp | grep -qx 'password=${PW[rmpp]}'"

# --- /etc overlay, dual write and the inactive slot -----------------------------
rsh rmpp 'echo upper > /etc/only-upper; mkdir -p /tmp/lc && mount --bind / /tmp/lc && mount -o remount,rw /tmp/lc &&
  echo lower > /tmp/lc/etc/dual-written && [ ! -e /tmp/lc/etc/only-upper ] && sync && umount -l /tmp/lc && rmdir /tmp/lc && echo bind-ok' > "$WORK/o" 2>&1
check "bind of / shows the lower /etc without the memory layer" grep -qx bind-ok "$WORK/o"
check "inactive slot mounts read-only and read-write" rsh rmpp 'mkdir -p /tmp/s && mount -o ro $(rootdev --inactive) /tmp/s && [ -f /tmp/s/etc/version ] && umount /tmp/s &&
  mount $(rootdev --inactive) /tmp/s && touch /tmp/s/rw-probe && rm /tmp/s/rw-probe && umount /tmp/s'
check "/home is a mount of its own" rsh rmpp 'grep -q " /home " /proc/mounts && grep -q " /etc overlay " /proc/mounts'

# --- services and the journal ----------------------------------------------------
rsh rmpp 'cat > /etc/systemd/system/sim-good.service <<U
[Service]
Environment="GREETING=hello there" OTHER=1
ExecStart=/bin/sh -c "echo \$GREETING; exec sleep 600"
[Install]
WantedBy=multi-user.target
U
cat > /etc/systemd/system/sim-crash.service <<U
[Unit]
StartLimitBurst=3
[Service]
ExecStart=/bin/sh -c "echo crashing now; exit 3"
Restart=on-failure
RestartSec=0.2
U
cat > /lib/systemd/system/sim-stock.service <<U
[Service]
ExecStart=/bin/sleep 600
U
mkdir -p /etc/systemd/system/sim-good.service.d; printf "[Service]\nEnvironment=OTHER=2\n" > /etc/systemd/system/sim-good.service.d/a.conf
systemctl daemon-reload; systemctl enable sim-good; systemctl start sim-good sim-crash' >/dev/null 2>&1
wait_until 20 rmpp '[ "$(systemctl is-active sim-crash)" = failed ]'
expect_eq "started unit is active" "$(rsh rmpp 'systemctl is-active sim-good')" active
expect_eq "crashing unit ends failed" "$(rsh rmpp 'systemctl is-active sim-crash; echo rc=$?' | tr '\n' ' ')" "failed rc=3 "
# Three starts in all; the refused fourth counts as a restart too.
expect_eq "restart count of the crashing unit" "$(rsh rmpp 'systemctl show -p NRestarts --value sim-crash')" 3
check "--failed lists it" rsh rmpp 'systemctl --failed --no-legend --no-pager | grep -q sim-crash.service'
check "journalctl -u shows the unit's own lines" rsh rmpp 'journalctl -u sim-crash --no-pager | grep -q " sh\[[0-9]*\]: crashing now" && journalctl -u sim-good --no-pager | grep -q "hello there"'
check "the start limit is in the journal" rsh rmpp 'journalctl -u sim-crash --no-pager | grep -q "sim-crash.service: Start request repeated too quickly"'
check "short-monotonic format" rsh rmpp 'journalctl -u sim-good -o short-monotonic --no-pager | grep -qE "^\[ *[0-9]+\.[0-9]{6}\] reMarkable "'
check "enable made its link" rsh rmpp '[ -L /etc/systemd/system/multi-user.target.wants/sim-good.service ]'
check "reset-failed clears state and count" rsh rmpp 'systemctl reset-failed sim-crash && [ "$(systemctl is-active sim-crash)" = inactive ] && [ "$(systemctl show -p NRestarts --value sim-crash)" = 0 ]'
check "a masked unit does not start" rsh rmpp 'systemctl mask sim-stock 2>/dev/null && ! systemctl start sim-stock 2>/dev/null && systemctl unmask sim-stock 2>/dev/null'
# The main process by its PID (a search by command line would find this very shell).
check "stop ends the process" rsh rmpp 'p=$(systemctl show -p MainPID --value sim-good) && [ "$p" -gt 1 ] && [ "$(tr "\0" " " < /proc/$p/cmdline)" = "sleep 600 " ] &&
  systemctl stop sim-good && [ "$(systemctl is-active sim-good)" = inactive ] && [ ! -e /proc/$p ]'
# A changed drop-in applies only after daemon-reload; a restart alone keeps the unit as loaded.
rsh rmpp 'printf "[Service]\nEnvironment=OTHER=3\n" > /etc/systemd/system/sim-good.service.d/a.conf; systemctl restart sim-good' >/dev/null 2>&1
expect_eq "a drop-in changed without daemon-reload does not apply" \
  "$(rsh rmpp 'tr "\0" "\n" < /proc/$(systemctl show -p MainPID --value sim-good)/environ | grep ^OTHER=')" OTHER=2
rsh rmpp 'systemctl daemon-reload; systemctl restart sim-good' >/dev/null 2>&1
expect_eq "after daemon-reload it does" \
  "$(rsh rmpp 'tr "\0" "\n" < /proc/$(systemctl show -p MainPID --value sim-good)/environ | grep ^OTHER=')" OTHER=3
# A unit that fails while a drop-in applies, restarting as systemd's would: a
# drop-in disabled without daemon-reload still applies and the start limit ends
# it; disabled with daemon-reload and reset-failed while the unit waits to
# restart, the next restart runs the unit as it is on disk, with a fresh limit.
FLAKY_D=/etc/systemd/system/sim-flaky.service.d
rsh rmpp "cat > /etc/systemd/system/sim-flaky.service <<'U'
[Unit]
StartLimitBurst=3
StartLimitIntervalSec=60
[Service]
ExecStart=/bin/sh -c \"[ -z \$\$FLAKY ] || exit 1; exec sleep 600\"
Restart=on-failure
RestartSec=5
U
mkdir -p $FLAKY_D; printf '[Service]\nEnvironment=FLAKY=1\n' > $FLAKY_D/zz.conf
systemctl daemon-reload; systemctl start --no-block sim-flaky" >/dev/null 2>&1
wait_until 20 rmpp '[ "$(systemctl show -p NRestarts --value sim-flaky)" -ge 1 ]'
rsh rmpp "mv $FLAKY_D/zz.conf $FLAKY_D/zz.conf.off" >/dev/null 2>&1
wait_until 40 rmpp '[ "$(systemctl is-active sim-flaky)" = failed ]'
check "a drop-in disabled without daemon-reload still applies up to the start limit" \
  rsh rmpp 'journalctl -u sim-flaky --no-pager | grep -q "sim-flaky.service: Start request repeated too quickly"'
rsh rmpp "mv $FLAKY_D/zz.conf.off $FLAKY_D/zz.conf; systemctl daemon-reload; systemctl reset-failed sim-flaky; systemctl start --no-block sim-flaky" >/dev/null 2>&1
wait_until 30 rmpp '[ "$(systemctl show -p NRestarts --value sim-flaky)" -ge 2 ]'
rsh rmpp "mv $FLAKY_D/zz.conf $FLAKY_D/zz.conf.off; systemctl daemon-reload; systemctl reset-failed sim-flaky" >/dev/null 2>&1
check "after daemon-reload and reset-failed the waiting restart runs the unit as it is on disk" wait_until 20 rmpp \
  'p=$(systemctl show -p MainPID --value sim-flaky) && [ "$(tr "\0" " " < /proc/$p/cmdline)" = "sleep 600 " ] && [ "$(systemctl is-active sim-flaky)" = active ]'
rsh rmpp 'systemctl stop sim-flaky' >/dev/null 2>&1

# --- xochitl honours its environment ---------------------------------------------
"$FACTORY" veyra "$WORK/b" > "$WORK/veyra-path" || bad "factory veyra"
VB=$(cat "$WORK/veyra-path")
mkdir -p "$WORK/vx" && (cd "$WORK/vx" && unzip -q "$VB" && tar -xzf vendor/xovi/xovi-aarch64.tar.gz)
# The tablet has no scp: files go over the SSH session's standard input.
put() { rsh rmpp "cat > $2" < "$1"; } # local-file remote-path
rsh rmpp 'mkdir -p /home/root/xovi/extensions.d'
put "$WORK/vx/xovi/xovi.so" /home/root/xovi/xovi.so
put "$WORK/vx/dist/qmd-tool-aarch64" /tmp/qmd-tool-aarch64
put "$WORK/vx/qmd-src/sidebar_entry.qmd" /tmp/sidebar_entry.qmd
rsh rmpp 'systemctl stop xochitl; QMLDIFF_HASHTAB_CREATE=/tmp/hashtab LD_PRELOAD=/home/root/xovi/xovi.so setsid /usr/bin/xochitl >/tmp/x.log 2>&1 </dev/null & sleep 2; p=$(pidof xochitl); grep -c xovi.so /proc/$p/maps; wc -c < /tmp/hashtab; kill $p' > "$WORK/x" 2>&1
expect_eq "preloaded library is mapped and hash table written" "$(tr '\n' ' ' < "$WORK/x" | awk '{print ($1 > 0 && $2 > 100000) ? "yes" : $0}')" yes
check "patch compiler accepts a patch whose hashes hit" rsh rmpp 'sh /tmp/qmd-tool-aarch64 hash -hashtab /tmp/hashtab /tmp/sidebar_entry.qmd >/dev/null'
check "patch compiler refuses a hash miss with a message" rsh rmpp 'echo "HASH 0123456789abcdef" > /tmp/miss.qmd; ! sh /tmp/qmd-tool-aarch64 hash -hashtab /tmp/hashtab /tmp/miss.qmd 2>/tmp/e && grep -q "hash miss" /tmp/e'
rsh rmpp 'echo "crash 1" > /run/xochitl-sim; systemctl reset-failed xochitl; systemctl start xochitl' >/dev/null 2>&1
wait_until 30 rmpp '[ "$(systemctl is-active xochitl)" = failed ]'
# The stock unit: four starts in ten minutes ([Unit] StartLimitBurst=4), and the refused fifth.
expect_eq "crashing xochitl ends failed after its restarts" "$(rsh rmpp 'systemctl is-active xochitl; systemctl show -p NRestarts --value xochitl' | tr '\n' ' ')" "failed 4 "
check "its crash is in the journal" rsh rmpp 'journalctl -u xochitl --no-pager | grep -q "status=11/SEGV"'
# What the panel repair and the rollbacks lean on: after the start limit a plain
# start is refused, even with the cause gone; reset-failed clears it.
rsh rmpp 'rm -f /run/xochitl-sim; systemctl start xochitl' > "$WORK/lim" 2>&1
expect_eq "after its start limit a manual start is refused" "$(echo "rc=$?"; rsh rmpp 'systemctl is-active xochitl')" "rc=1
failed"
check "the refusal says so" grep -q "Job for xochitl.service failed" "$WORK/lim"
rsh rmpp 'systemctl reset-failed xochitl; systemctl start xochitl' >/dev/null 2>&1
expect_eq "reset-failed clears the start limit" "$(rsh rmpp 'systemctl is-active xochitl')" active
expect_eq "the stock unit has its start limit in [Unit] and a watchdog" \
  "$(rsh rmpp 'systemctl show -p StartLimitBurst -p StartLimitIntervalUSec -p WatchdogUSec -p Restart xochitl' | sort | tr '\n' ' ')" \
  "Restart=on-failure StartLimitBurst=4 StartLimitIntervalUSec=10min WatchdogUSec=1min "

# --- reboot: memory layer gone, lower layer kept, journal across boots -----------
# A unit on the root file system that notes each orderly stop in /home.
rsh rmpp 'cat > /lib/systemd/system/sim-stopmark.service <<U
[Service]
ExecStart=/bin/sleep 600
ExecStop=/bin/sh -c "echo stopped >> /home/root/stopmarks; sync"
U
systemctl daemon-reload; systemctl start sim-stopmark' >/dev/null 2>&1
# What systemd does to every process of the tablet when it goes down: stop them,
# then kill them. A `tablet exec` command caught by that must end on the host too;
# its nsenter stops itself with its child and waited for a SIGCONT nothing sent
# (which also held up the tablet's next boot).
( in_tab rmpp sleep 302 >/dev/null 2>&1; echo ended > "$WORK/exec-end" ) &
EXEC_BG=$!
FIND_SLEEP='p=; for d in /proc/[0-9]*; do [ "$(tr "\0" " " < $d/cmdline 2>/dev/null)" = "sleep 302 " ] && p=${d#/proc/}; done'
for _ in $(seq 1 100); do in_tab rmpp sh -c "$FIND_SLEEP; [ -n \"\$p\" ]" >/dev/null 2>&1 && break; sleep 0.1; done
in_tab rmpp sh -c "$FIND_SLEEP; kill -STOP \$p; sleep 2; kill -KILL \$p" >/dev/null 2>&1
for _ in $(seq 1 100); do [ -e "$WORK/exec-end" ] && break; sleep 0.1; done
check "a command stopped, then killed inside the tablet ends on the host" test -e "$WORK/exec-end"
descendants() { local c; for c in $(pgrep -P "$1"); do echo "$c"; descendants "$c"; done; }
if [ ! -e "$WORK/exec-end" ]; then
  read -r -a STUCK <<<"$(descendants "$EXEC_BG" | tr '\n' ' ')"
  [ "${#STUCK[@]}" = 0 ] || kill -CONT "${STUCK[@]}" 2>/dev/null
fi
"$TABLET" reboot rmpp --down 1 > "$WORK/r" 2>&1 || bad "reboot rmpp" "$(cat "$WORK/r")"
expect_eq "after reboot: /etc file gone, dual-written one kept" "$(rsh rmpp '[ -e /etc/only-upper ] && echo upper-kept; cat /etc/dual-written')" lower
check "journal keeps the earlier boot" rsh rmpp '[ "$(journalctl --list-boots --no-pager | grep -c "^ *-\{0,1\}[0-9]")" = 2 ] && journalctl -b -1 -u sim-crash --no-pager | grep -q "crashing now"'
check "services come back after reboot" rsh rmpp 'systemctl is-active xochitl dropbear'
# A watchdog of 60 s: the stand-in xochitl keeps telling systemd it is alive.
check "xochitl pings its watchdog" rsh rmpp 'p=$(systemctl show -p MainPID --value xochitl) && [ "$p" -gt 1 ] && tr "\0" "\n" < /proc/$p/environ | grep -q ^WATCHDOG_USEC=60000000 &&
  a=$(systemctl show -p WatchdogTimestampMonotonic --value xochitl) && sleep 2.5 && [ "$(systemctl show -p WatchdogTimestampMonotonic --value xochitl)" -gt "$a" ]'
expect_eq "an orderly reboot stopped the units" "$(rsh rmpp 'cat /home/root/stopmarks')" stopped

# --- faults ----------------------------------------------------------------------
"$TABLET" fault rmpp cut
timeout 8 sshpass -p x ssh -o ConnectTimeout=3 -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@${ADDR[rmpp]} true 2>/dev/null
expect_eq "cut link: no SSH connection" "$?" 255
"$TABLET" fault rmpp restore
check "restored link: SSH again" rsh rmpp true
"$TABLET" fault rmpp slow 50 2>/dev/null
check "slow link: a qdisc shapes the veth and SSH still works" bash -c "tc qdisc show dev \$(. '$VEYRA_SIM_DIR/rmpp/tablet.env'; echo \$HVETH) | grep -qE 'netem|tbf' && sshpass -p '${PW[rmpp]}' ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@${ADDR[rmpp]} true"
"$TABLET" fault rmpp restore
for p in /home /tmp /; do
  "$TABLET" fault rmpp fill "$p"
  check "fill $p leaves no room" rsh rmpp "[ \"\$(df -kP $p | awk 'END{print \$4}')\" -lt 64 ] && ! dd if=/dev/zero of=${p%/}/.x bs=64k count=2 2>/dev/null"
  "$TABLET" fault rmpp unfill "$p"; rsh rmpp "rm -f ${p%/}/.x"
done
# The limit of an exec ends the command's whole tree in the tablet (a child left
# would hold the caller's pipe open).
timeout 60 env VEYRA_SIM_EXEC_LIMIT=2 "$TABLET" exec rmpp -- sh -c 'sleep 300 & sleep 301' > "$WORK/lim-exec" 2>&1
rc=$?
check "an exec past its limit is ended and says so" bash -c "[ $rc != 0 ] && [ $rc != 124 ] && grep -q 'still ran after 2 s; ended it' '$WORK/lim-exec'"
check "an exec past its limit leaves none of its processes" in_tab rmpp sh -c '! ps -o args | grep -qE "^sleep 30[01]$"'

# A power cut: every process at once, no unit stopped, no sync; the next boot
# has an empty memory layer and what the kernel held of the disks.
rsh rmpp 'systemctl start sim-stopmark; echo kept > /home/root/pc-written; echo gone > /etc/pc-upper; touch /run/pc-before' >/dev/null 2>&1
"$TABLET" exec rmpp -- sh -c 'trap "" TERM HUP INT; while :; do sleep 1; done' >/dev/null 2>&1 &
STUBBORN=$!
sleep 1
t=$SECONDS
"$TABLET" fault rmpp powercut > "$WORK/pc" 2>&1
expect_eq "power cut: the tablet boots again and SSH answers" "$?" 0
echo "#    power cut back in $((SECONDS - t))s"
for _ in $(seq 1 50); do kill -0 "$STUBBORN" 2>/dev/null || break; sleep 0.1; done
check "power cut: a process that ignores TERM died with the tablet" bash -c "! kill -0 $STUBBORN 2>/dev/null"
expect_eq "power cut: no unit was stopped" "$(rsh rmpp 'cat /home/root/stopmarks')" stopped
expect_eq "power cut: the memory layers are gone, the written file is kept" \
  "$(rsh rmpp 'ls /etc/pc-upper /run/pc-before 2>/dev/null; cat /home/root/pc-written')" kept
check "power cut: the journal's earlier boot has no shutdown" rsh rmpp '[ "$(journalctl --list-boots --no-pager | grep -c "^ *-\{0,1\}[0-9]")" = 3 ] &&
  ! journalctl -b -1 --no-pager | grep -qE "Reached target.*(System Reboot|Power-Off|System Halt)"'
check "small disks on request" bash -c "'$TABLET' start --profile rm2 --name small --root-mb 64 --home-mb 100 >/dev/null && '$TABLET' exec small -- df -kP / /home | awk 'NR>1 && \$2 > 110000 {bad=1} END{exit bad}'"
"$TABLET" stop small

# --- USB address only inside the client namespace -------------------------------
start usb rmpp --usb
CLIENT_NS=$("$TABLET" info usb | sed -n 's/^client_netns=//p')
check "tablet answers at 10.11.99.1 in its client namespace" ip netns exec "$CLIENT_NS" timeout 20 sshpass -p "${PW[usb]}" ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@10.11.99.1 'ip -o addr show usb0 | grep -q 10.11.99.1/29'
check "the host itself holds no 10.11.99.x address or route" bash -c "! ip -o addr | grep -q ' 10\.11\.99\.' && ! ip route | grep -q '10\.11\.99\.'"

# --- Paper Pro Move: Android mode through the init wrapper ----------------------
"$FACTORY" android "$WORK/b" > "$WORK/android-path" || bad "factory android"
mkdir -p "$WORK/ax" && (cd "$WORK/ax" && unzip -q "$(cat "$WORK/android-path")")
ssh-keygen -q -t ed25519 -N "" -f "$WORK/key" >/dev/null
rsh rmppm "cat >> /home/root/.ssh/authorized_keys" < "$WORK/key.pub"
STOCK=$(rsh rmppm 'readlink /boot/fitImage.ahab')
sed "s/@STOCK_KERNEL@/$STOCK/g" "$WORK/ax/android/init-wrapper.tmpl.sh" | rsh rmppm 'cat > /sbin/init.new && chmod 755 /sbin/init.new && cp -P /sbin/init /sbin/init.systemd-orig && mv /sbin/init.new /sbin/init'
rsh rmppm 'cat > /usr/bin/rm-android-init-ss && chmod 755 /usr/bin/rm-android-init-ss' < "$WORK/ax/android/rm-android-init-ss"
rsh rmppm 'cat > /boot/fitImage.ahab-android' < "$WORK/ax/android/fitImage.ahab-android"
hostkey() { ssh-keyscan -T 5 -t ed25519 "${ADDR[$1]}" 2>/dev/null | awk '$2 == "ssh-ed25519" {print $3}'; }
KEY_RM=$(hostkey rmppm)
expect_eq "the reMarkable system's host key is on record" "$(ssh-keygen -F "${ADDR[rmppm]}" -f "$WORK/kh-rmppm" | awk '$2 == "ssh-ed25519" {print $3}')" "${KEY_RM:-none}"
check "without the flag the wrapper starts systemd" bash -c "'$TABLET' reboot rmppm >/dev/null && [ \"\$(sshpass -p '${PW[rmppm]}' ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@${ADDR[rmppm]} cat /proc/1/comm)\" = systemd ]"
rsh rmppm 'ln -sfn fitImage.ahab-android /boot/fitImage.ahab && touch /.boot-android-mode /enable-native-kmsg && sync'
"$TABLET" reboot rmppm > "$WORK/r" 2>&1
check "flag and kernel link bring Android mode" bash -c "timeout 20 ssh -i '$WORK/key' -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o PasswordAuthentication=no root@${ADDR[rmppm]} '[ \"\$(cat /proc/1/comm)\" != systemd ] && [ -d /android ] && [ ! -e /etc/version ]'"
KEY_AND=$(hostkey rmppm)
ksh() { timeout 20 ssh -i "$WORK/key" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o PasswordAuthentication=no "root@${ADDR[rmppm]}" "$1"; }
check "the wrapper's Android branch logged its start" ksh 'grep -q "native Android boot wrapper started" /native-boot.log'
check "kernel log of the start in record form, when asked for" ksh 'grep -qE "^[0-9]+,[0-9]+,[0-9]+,-;Linux version 6\.12\.49" /native-kmsg.log'
check "Android mode has its own host key" test -n "$KEY_AND" -a "$KEY_AND" != "$KEY_RM"
rsh rmppm true -o StrictHostKeyChecking=yes > "$WORK/strict" 2>&1
check "a client that knows the first key refuses Android mode's" grep -q "Host key verification failed" "$WORK/strict"
check "same root password in Android mode" bash -c "sshpass -p '${PW[rmppm]}' ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o PubkeyAuthentication=no root@${ADDR[rmppm]} true"
check "the wrapper put the kernel link back" bash -c "[ \"\$(sshpass -p '${PW[rmppm]}' ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR root@${ADDR[rmppm]} readlink /boot/fitImage.ahab)\" = '$STOCK' ]"
"$TABLET" reboot rmppm > "$WORK/r" 2>&1
check "next reboot without the flag: reMarkable system, first host key" rsh rmppm '[ "$(cat /proc/1/comm)" = systemd ] && [ -e /etc/version ]' -o StrictHostKeyChecking=yes
expect_eq "the first host key is back" "$(hostkey rmppm)" "$KEY_RM"
check "--android starts the Move in Android mode" bash -c "'$TABLET' start --profile rmppm --name and --android | grep -q password= && [ \"\$('$TABLET' exec and -- cat /proc/1/comm)\" != systemd ]"
"$TABLET" info and > "$WORK/info-and" || true
PW[and]=$(sed -n 's/^password=//p' "$WORK/info-and"); ADDR[and]=$(sed -n 's/^addr=//p' "$WORK/info-and")
rsh and 'cat > /home/root/propset && chmod 755 /home/root/propset' < "$WORK/ax/android/propset"
ADBD='for c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" = adbd ] && P=${c%/comm}; done'
check "Android mode runs adbd, whose root holds the property service socket" rsh and "$ADBD; [ -S \"\$P/root/dev/socket/property_service\" ]"
check "display and touch ready markers" rsh and '[ -e /native-display-ready ] && [ -e /native-touch-ready ]'
printf 'PK\003\004 a small apk' | rsh and 'mkdir -p /android-data/local/tmp/apks && cat > "/android-data/local/tmp/apks/a b.apk"'
echo "not a zip" | rsh and 'cat > /android-data/local/tmp/apks/bad.apk'
rsh and 'cat > /android-data/local/tmp/exec.sh' <<'J'
#!/system/bin/sh
{
for f in '/data/local/tmp/apks/a b.apk' /data/local/tmp/apks/bad.apk; do
  echo "== install ${f##*/}"; pm install -r -g "$f" 2>&1 | tail -n 2
done
echo ALL_DONE
} > /data/local/tmp/out.txt 2>&1
J
setprop() { rsh and "$ADBD; /home/root/propset \"\$P/root/dev/socket/property_service\" paper.exec $1"; }
check "propset reaches the property service through adbd's root" setprop install-1
check "a new paper.exec value runs the job script" wait_until 10 and 'grep -q ALL_DONE /android-data/local/tmp/out.txt'
expect_eq "pm installs the zip and refuses the rest, two lines each" "$(rsh and 'cat /android-data/local/tmp/out.txt' | tr '\n' '|')" \
  "== install a b.apk|Performing Streamed Install|Success|== install bad.apk|Performing Streamed Install|Failure [INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/local/tmp/apks/bad.apk: not a zip archive]|ALL_DONE|"
check "pm records only the installed package" rsh and '[ "$(cut -f2 /android-data/system/sim-installed.list)" = "a b.apk" ]'
rsh and 'rm -f /android-data/local/tmp/out.txt'
setprop install-1; sleep 2
check "the same value again runs nothing" rsh and '[ ! -e /android-data/local/tmp/out.txt ]'
setprop install-2
check "the next new value runs it again" wait_until 10 and 'grep -q ALL_DONE /android-data/local/tmp/out.txt'
check "propset fails on a socket nobody serves" bash -c "! rsh and '/home/root/propset /tmp/nothing paper.exec x'"
rsh and 'touch /run/paper-stock-orderly-requested'
check "the marker takes Android mode back to the reMarkable system" wait_until 60 and '[ "$(cat /proc/1/comm)" = systemd ]'

# --- bundle factory --------------------------------------------------------------
python3 - "$VB" "$(cat "$WORK/android-path")" > "$WORK/fy" 2>&1 <<'PY'
import hashlib, json, sys, zipfile
veyra, android = sys.argv[1], sys.argv[2]
z = zipfile.ZipFile(veyra); m = json.loads(z.read("manifest.json"))
assert m["component"] == "veyra", m["component"]
for n, e in m["files"].items():
    d = z.read(n)
    assert len(d) == e["size"] and hashlib.sha256(d).hexdigest() == e["sha256"], n
need = ["qmd/zh_CN.rcc", "dist/reMarkable_zh_CN.qm", "dist/reMarkable_zh_TW.qm", "dist/reMarkable_ja.qm", "dist/reMarkable_ko.qm",
        "vendor/xovi/xochitl-xovi", "dist/rime-prebuilt.tar.gz", "dist/rime-runtime-data.tar.gz", "qmd/pinyin_interceptor.qmd",
        "qmd/zh_CN/keyboard_layout.json", "veyra/static/qr.html", "veyra/shell/Veyra.qml"]
for a in [dict(ime="ime-server", rime="ime-server-rime-aarch64", hook="ime_hook.so", ext="aarch64", xovi="aarch64", qmd="qmd-tool-aarch64", qi="qml_inject-aarch64.so", qii="qml_inject_impl-aarch64.so", be="veyra-server-aarch64"),
          dict(ime="ime-server-armv7", rime="ime-server-rime-armv7", hook="ime_hook-armv7.so", ext="armv7", xovi="arm32", qmd="qmd-tool-armv7", qi="qml_inject-armv7.so", qii="qml_inject_impl-armv7.so", be="veyra-server-armv7")]:
    need += ["dist/" + a["ime"], "dist/" + a["rime"], "dist/" + a["hook"], "dist/" + a["qmd"], "dist/" + a["qi"], "dist/" + a["qii"],
             "veyra-dist/" + a["be"], "vendor/extensions/xovi-message-broker-%s.so" % a["ext"], "vendor/xovi/xovi-%s.tar.gz" % a["xovi"],
             "vendor/audio/tovik-audio-%s.tar.gz" % a["ext"]]
missing = [n for n in need if n not in m["files"]]
assert not missing, missing
assert z.read("dist/ime_hook.so")[:4] == b"\x7fELF"
za = zipfile.ZipFile(android); ma = json.loads(za.read("manifest.json"))
assert ma["component"] == "android-rmppm"
entries = ["fitImage.ahab-android", "modules.tar.gz", "rm-android-init-ss", "rm-touch-relay", "rm-epd-bridge", "rm-native-controls",
           "propset", "boot-android.sh", "init-wrapper.tmpl.sh", "android-kernel-revert.service.tmpl", "udhcpd-usb.conf", "udhcpd-usb1.conf",
           "rm-wifi-config", "android-system.tar.gz"]
assert sorted("android/" + e for e in entries) == sorted(ma["files"]), sorted(ma["files"])
w = za.read("android/init-wrapper.tmpl.sh").decode()
assert "exec /lib/systemd/systemd" in w and "boot-android-mode" in w
print("factory-ok")
PY
check "factory bundles carry every member with matching digests" grep -qx factory-ok "$WORK/fy"
[ "$(cat "$WORK/fy")" = factory-ok ] || cat "$WORK/fy"
check "bundles are byte-identical when built again" bash -c "a=\$(sha256sum < '$VB'); '$FACTORY' veyra '$WORK/b2' >/dev/null; [ \"\$a\" = \"\$(sha256sum < '$WORK/b2/$(basename "$VB")')\" ]"

# Each broken variant, read the way the program reads bundles: exactly one fault.
for kind in veyra android; do
  for v in $("$FACTORY" --list-variants | cut -f1); do
    case "$kind/$v" in
      veyra/no-system | veyra/flat-system) continue ;;
      android/qmd-miss | android/backend-foreign-arch | android/audio-no-mpg123 | android/rime-v2 | android/no-qmd-src) continue ;;
    esac
    p=$("$FACTORY" "$kind" "$WORK/v" --variant "$v") || { bad "factory $kind --variant $v"; continue; }
    got=$(python3 - "$p" "$kind" <<'PY'
import hashlib, json, sys, zipfile, zlib
path, kind = sys.argv[1], sys.argv[2]
faults = []
z = zipfile.ZipFile(path)
names = z.namelist()
if "manifest.json" not in names:
    faults.append("no-manifest" if not any(n.endswith("manifest.json") for n in names) else "manifest-in-subfolder")
    print(" ".join(faults)); sys.exit()
m = json.loads(z.read("manifest.json"))
if m["component"] != {"veyra": "veyra", "android": "android-rmppm"}[kind]: faults.append("wrong-component")
for n, e in sorted(m["files"].items()):
    if n.startswith("/"): faults.append("name-absolute")
    if ".." in n.split("/"): faults.append("name-dotdot")
    if n not in names: faults.append("listed-missing"); continue
    try: d = z.read(n)
    except (zipfile.BadZipFile, zlib.error): faults.append("crc-damage"); continue
    if len(d) < e["size"]: faults.append("member-shorter")
    elif len(d) > e["size"]: faults.append("member-longer")
    elif hashlib.sha256(d).hexdigest() != e["sha256"]:
        faults.append("digest-uppercase" if e["sha256"] == hashlib.sha256(d).hexdigest().upper() else "sha256")
extra = [n for n in names if n != "manifest.json" and n not in m["files"]]
if extra: faults.append("unlisted-extras")
if kind == "veyra" and any("NotInThisFirmware" in z.read(n).decode(errors="replace") for n in names if n.startswith("qmd-src/")): faults.append("qmd-miss")
if kind == "veyra" and not any(n.startswith("qmd-src/") for n in names): faults.append("no-qmd-src")
if kind == "veyra":
    import io, tarfile
    for n in names:
        if n.startswith("veyra-dist/") and z.read(n)[18:20] == b"\x28\x00": faults.append("backend-foreign-arch"); break
    for n in names:
        if n.startswith("vendor/audio/") and "bin/mpg123" not in tarfile.open(fileobj=io.BytesIO(z.read(n))).getnames():
            faults.append("audio-no-mpg123"); break
    rime = tarfile.open(fileobj=io.BytesIO(z.read("dist/rime-prebuilt.tar.gz")))
    if rime.extractfile("build/rime_frost.table.bin").read().startswith(b"RIME2"): faults.append("rime-v2")
if kind == "android" and "android/android-system.tar.gz" not in m["files"]: faults.append("no-system")
if kind == "android" and "android/android-system.tar.gz" in m["files"]:
    import io, tarfile
    top = tarfile.open(fileobj=io.BytesIO(z.read("android/android-system.tar.gz"))).getnames()
    if "system/bin/init" in top: faults.append("flat-system")
print(" ".join(faults) or "ok")
PY
)
    expect_eq "$kind bundle variant $v is broken in exactly its way" "$got" "$v"
  done
done

# --- stop leaves nothing behind -------------------------------------------------
# Only this suite's tablets are looked at: other suites may run theirs meanwhile,
# under the same link names and slot numbers once ours are free. So the checks go
# by identity: each namespace is held open (the kernel cannot give its number to
# another one then), each link by its index (not reused soon), keepers by PID.
declare -a OUR_NS=() OUR_LINKS=() OUR_PIDNS=() OUR_KEEPERS=()
hold() { local fd; exec {fd}<"$1" && HELD=$(readlink "/proc/self/fd/$fd"); } # sets HELD, e.g. "pid:[4026532467]"
for env in "$VEYRA_SIM_DIR"/*/tablet.env; do
  [ -f "$env" ] || continue
  d=$(dirname "$env")
  # shellcheck source=/dev/null
  read -r netns client_ns hveth < <(. "$env"; echo "$NETNS $CLIENT_NS $HVETH")
  for n in "$netns" "$client_ns"; do
    [ -e "/run/netns/$n" ] && hold "/run/netns/$n" && OUR_NS+=("$n $(stat -Lc %i "/run/netns/$n")")
  done
  OUR_LINKS+=("$(ip -o link show "$hveth" | cut -d@ -f1)")
  OUR_KEEPERS+=("$(cat "$d/keeper.pid")")
  p1=$(cat "$d/pid1" 2>/dev/null) && hold "/proc/$p1/ns/pid" && OUR_PIDNS+=("$HELD")
done
expect_eq "every tablet still runs before the stop" "${#OUR_PIDNS[@]}" 5
"$TABLET" stop-all
# stop returns only once everything is gone, so no waiting here.
left_ns() {
  local n i
  for e in "${OUR_NS[@]}"; do
    read -r n i <<<"$e"
    [ ! -e "/run/netns/$n" ] || [ "$(stat -Lc %i "/run/netns/$n")" != "$i" ] || echo "$n"
  done
}
left_links() { local l; for l in "${OUR_LINKS[@]}"; do ! ip -o link | cut -d@ -f1 | grep -qxF "$l" || echo "$l"; done; }
left_procs() {
  local k ns p
  for k in "${OUR_KEEPERS[@]}"; do ! kill -0 "$k" 2>/dev/null || echo "keeper $k"; done
  for p in /proc/[0-9]*; do
    ns=$(readlink "$p/ns/pid" 2>/dev/null) || continue
    for k in "${OUR_PIDNS[@]}"; do [ "$ns" != "$k" ] || echo "${p#/proc/} $(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)"; done
  done
}
expect_eq "no namespaces left" "$(left_ns)" ""
expect_eq "no veth left" "$(left_links)" ""
expect_eq "no loop device left" "$(losetup -a | grep "$VEYRA_SIM_DIR/")" ""
expect_eq "no tablet process left" "$(left_procs)" ""
expect_eq "no mount left" "$(grep "$VEYRA_SIM_DIR/" /proc/mounts)" ""
expect_eq "no state left" "$(ls -A "$VEYRA_SIM_DIR" | grep -v '^\.')" ""
left_cgroups() {
  local e n h
  for e in "${OUR_NS[@]}"; do
    n=${e% *}
    for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do [ ! -d "$h/veyra-sim/$n" ] || echo "$h/veyra-sim/$n"; done
  done
}
expect_eq "no cgroup left" "$(left_cgroups)" ""
expect_eq "no slot claimed" "$(grep -ls "^$VEYRA_SIM_DIR/" /run/veyra-sim/slot-* 2>/dev/null)" ""

echo "# run took $((SECONDS - T0))s"
echo "$PASS passed, $FAIL failed"
[ "$FAIL" = 0 ]
