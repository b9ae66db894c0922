#!/usr/bin/env bash
# Installs everything the project needs on Debian 12, as root (with --windows, also
# what the Windows cross build needs). Safe to run again: it asks apt and npm only
# for what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  cmake ninja-build g++ pkg-config git ccache
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev qt6-tools-dev libgl-dev
  libssh-dev libcurl4-openssl-dev libzip-dev libarchive-dev libssl-dev
  nlohmann-json3-dev libre2-dev libgtest-dev libgmock-dev libsecret-1-dev libcli11-dev
  shellcheck gcc dropbear-bin busybox iproute2 util-linux mount e2fsprogs kmod procps psmisc
  systemd-container debootstrap debian-archive-keyring
  openssh-client openssh-server sshpass tar gzip zip unzip
  xvfb xauth xdotool chromium fonts-noto-cjk
  gnome-keyring dbus dbus-x11 libsecret-tools
  tinyproxy microsocks curl openssl python3
  lintian desktop-file-utils appstream debootstrap dpkg-dev
  # libFuzzer's engine for the fuzz targets (tests/fuzz, scripts/fuzz.sh).
  clang-14 libclang-rt-14-dev
  # The load beside the suites in scripts/load-test.sh.
  stress-ng
)
# The Windows build and its Wine runs (scripts/windows-test.sh) only: --windows.
if [ "${1:-}" = --windows ]; then
  PKGS+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 dpkg-dev unicode-data nsis)
fi
# The machine image may ship its own Node.js with npm inside; Debian's npm conflicts with it.
command -v npm >/dev/null 2>&1 || PKGS+=(nodejs npm)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page fonts and the browser driver for page tests.
if [ -f package.json ]; then
  if [ ! -d node_modules ] || [ package.json -nt node_modules ] || { [ -f package-lock.json ] && [ package-lock.json -nt node_modules ]; }; then
    if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
    touch node_modules
  fi
fi

# The simulated tablets' Debian tree (systemd as PID 1), built once per change of
# its inputs and cached outside the clone: a fresh machine builds it here, a few
# minutes, rather than inside the first device test.
if [ "$(id -u)" = 0 ]; then
  tests/sim/tablet prepare
fi
