#!/usr/bin/env bash
# The Windows installer as a user meets it, under Wine in a prefix of its own:
# a silent install puts the programs into Program Files with a Start-menu entry and
# an uninstaller listed under Apps & features; a silent uninstall removes exactly
# that and leaves the user's own data.
#   windows_installer_test.sh CORE_BUILD
# Two installers, each installed and uninstalled: one from the MinGW build alone
# (veyra-cli.exe), and one that also takes a native build folder of the window
# program. No native build is made here, so that folder is laid out as one is
# (the build's own files beside the program and what windeployqt gathered) with
# stand-in contents; nothing in it is run.
# Last line: "N passed, M failed".
# The sh -c checks read their own arguments ($1): single quotes on purpose.
# shellcheck disable=SC2016
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
make_installer=$here/../../packaging/windows/make-installer.sh
core=$(readlink -f "$1")
wine=${VEYRA_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
prefix=$(mktemp -d /var/tmp/veyra-nsis-prefix-XXXXXX)
native=$(mktemp -d /var/tmp/veyra-nsis-native-XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'timeout 30 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1; rm -rf "$prefix" "$native"' EXIT
passed=0 failed=0
check() {
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
# Waits for every process of the prefix (an uninstaller copies itself and returns at once).
settle() { timeout 120 "$(dirname "$wine")/wineserver" -w; }
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\VeyraAssistant'
pf="$prefix/drive_c/Program Files/Veyra Assistant"
menu="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Veyra Assistant"
appdata="$prefix/drive_c/users/$(id -un)/AppData/Roaming/veyra-assistant"
localdata="$prefix/drive_c/users/$(id -un)/AppData/Local/veyra-assistant"

# A windows-msvc build folder after windeployqt: src/ui as the build leaves it
# (CMake's files, moc and rcc output, the page's staged copy, the static library,
# the test build of the program, the linker's symbols) and Qt's files beside the program.
mkdir -p "$native/src/ui"
(
  cd "$native/src/ui" || exit 1
  mkdir -p CMakeFiles/veyra-assistant.dir veyra-assistant_autogen/include veyra-assistant-e2e_autogen \
    veyra_window_autogen .rcc .qt_plugins web/fonts platforms styles tls translations/qtwebengine_locales resources
  for f in veyra-assistant.exe veyra-assistant.pdb veyra-assistant-e2e.exe veyra-assistant-e2e.pdb veyra_window.lib \
    cmake_install.cmake CTestTestfile.cmake CMakeFiles/veyra-assistant.dir/main.cpp.obj \
    veyra-assistant_autogen/mocs_compilation.cpp .rcc/qrc_web.cpp web/index.html web/fonts/plex.woff2 \
    Qt6Core.dll Qt6WebEngineCore.dll QtWebEngineProcess.exe platforms/qwindows.dll styles/qmodernwindowsstyle.dll \
    tls/qschannelbackend.dll translations/qtwebengine_locales/zh-CN.pak resources/qtwebengine_resources.pak \
    resources/icudtl.dat; do
    echo "stand-in for $f" >"$f"
  done
)
# What a user gets from that folder, relative to the installation folder.
window_files=(veyra-assistant.exe Qt6Core.dll Qt6WebEngineCore.dll QtWebEngineProcess.exe platforms/qwindows.dll
  styles/qmodernwindowsstyle.dll tls/qschannelbackend.dll translations/qtwebengine_locales/zh-CN.pak
  resources/qtwebengine_resources.pak resources/icudtl.dat)
build_leftovers=(CMakeFiles veyra-assistant_autogen veyra-assistant-e2e_autogen veyra_window_autogen .rcc .qt_plugins
  web veyra-assistant.pdb veyra-assistant-e2e.exe veyra-assistant-e2e.pdb veyra_window.lib cmake_install.cmake
  CTestTestfile.cmake)

all_there() { local f; for f in "$@"; do [ -e "$pf/$f" ] || { echo "  missing: $f"; return 1; }; done; }
none_there() { local f; for f in "$@"; do [ ! -e "$pf/$f" ] || { echo "  present: $f"; return 1; }; done; }

timeout 300 "$wine" wineboot -i >/dev/null 2>&1
settle

# One installer through install and uninstall. with_window: whether it carries the window program.
install_and_uninstall() {
  local setup=$1 with_window=$2 what=$3
  timeout 300 "$wine" "$setup" /S
  settle
  check "$what: the programs are in Program Files" test -f "$pf/veyra-cli.exe" -a -f "$pf/uninstall.exe"
  check "$what: a Start-menu entry" sh -c 'ls "$1"/*.lnk >/dev/null 2>&1' sh "$menu"
  if [ "$with_window" = 1 ]; then
    check "$what: the window program with Qt's files, in their folders" all_there "${window_files[@]}"
    check "$what: the window program's Start-menu entry" test -f "$menu/Veyra Assistant.lnk"
    check "$what: nothing the build left beside the program" none_there "${build_leftovers[@]}"
  else
    check "$what: no window program, no entry for it" test ! -e "$pf/veyra-assistant.exe" -a ! -e "$menu/Veyra Assistant.lnk"
  fi
  local reg
  reg=$(timeout 60 "$wine" reg query "$key" 2>/dev/null | tr -d '\r')
  check "$what: listed under Apps & features with its uninstaller" sh -c 'printf "%s\n" "$1" | grep -q "UninstallString.*uninstall.exe" && printf "%s\n" "$1" | grep -q "DisplayName.*Veyra Assistant"' sh "$reg"
  # The program's own use of the machine: what the user made must outlive the uninstall.
  mkdir -p "$appdata/logs" "$localdata/webdata"
  echo audit >"$appdata/logs/20261216-100000.log"
  echo page >"$localdata/webdata/Local Storage"
  echo "a file of the user's" >"$pf/notes.txt"
  timeout 300 "$wine" "C:\\Program Files\\Veyra Assistant\\uninstall.exe" /S
  settle
  check "$what: the uninstaller removes the programs and itself" test ! -e "$pf/veyra-cli.exe" -a ! -e "$pf/uninstall.exe"
  if [ "$with_window" = 1 ]; then
    check "$what: and the window program, Qt's files and their folders" none_there "${window_files[@]}" platforms styles tls translations resources
  fi
  check "$what: and no more than that: a file of the user's in the folder stays" test -f "$pf/notes.txt"
  check "$what: the Start-menu entry is gone" test ! -e "$menu"
  reg=$(timeout 60 "$wine" reg query "$key" 2>&1 | tr -d '\r')
  check "$what: the Apps & features entry is gone" sh -c '! printf "%s\n" "$1" | grep -q DisplayName' sh "$reg"
  check "$what: the user's data is left alone" test -f "$appdata/logs/20261216-100000.log" -a -f "$localdata/webdata/Local Storage"
}

if setup=$(bash "$make_installer" "$core" | tail -n 1) && [ -f "$setup" ]; then
  install_and_uninstall "$setup" 0 "command line only"
else
  check "the installer of the MinGW build is made" false
fi
if setup=$(bash "$make_installer" "$core" "$native" | tail -n 1) && [ -f "$setup" ]; then
  install_and_uninstall "$setup" 1 "with the window program"
else
  check "the installer with the window program is made" false
fi
echo "${VEYRA_SUITE_PREFIX:-}$passed passed, $failed failed"
[ "$failed" = 0 ]
