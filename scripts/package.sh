#!/usr/bin/env bash
# Builds the packages a user installs, each checked by Debian's validators:
#   bash scripts/package.sh                  # build/packages/veyra-assistant_*.deb
#   bash scripts/package.sh --windows [DIR]  # also the Windows installer from the
#                                            # MinGW build (veyra-cli.exe) and, when DIR
#                                            # names a windows-msvc build folder, the window program
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash packaging/linux/make-deb.sh build
if [ "${1:-}" = --windows ]; then
  bash scripts/windows-test.sh --build-only
  bash packaging/windows/make-installer.sh build-windows "${2:-}"
fi
