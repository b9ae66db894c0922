#!/usr/bin/env bash
# The Windows installer as a user meets it, under Wine in a prefix of its own:
# a silent install puts the programs into Program Files with a Start-menu entry and
# an uninstaller listed under Apps & features; a silent uninstall removes exactly
# that and leaves the user's own data.
#   windows_installer_test.sh SETUP.exe
# Last line: "N passed, M failed".
set -uo pipefail
setup=$(readlink -f "$1")
wine=${VEYRA_WINE:-/usr/lib/wine/wine64}
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
prefix=$(mktemp -d /var/tmp/veyra-nsis-prefix-XXXXXX)
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'timeout 30 "$(dirname "$wine")/wineserver" -k >/dev/null 2>&1; rm -rf "$prefix"' EXIT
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

timeout 300 "$wine" wineboot -i >/dev/null 2>&1
settle
timeout 300 "$wine" "$setup" /S
settle
check "the programs are in Program Files" test -f "$pf/veyra-cli.exe" -a -f "$pf/uninstall.exe"
check "a Start-menu entry" sh -c 'ls "$1"/*.lnk >/dev/null 2>&1' sh "$menu"
reg=$(timeout 60 "$wine" reg query "$key" 2>/dev/null | tr -d '\r')
check "listed under Apps & features with its uninstaller" sh -c 'printf "%s\n" "$1" | grep -q "UninstallString.*uninstall.exe" && printf "%s\n" "$1" | grep -q "DisplayName.*Veyra Assistant"' sh "$reg"
# The program's own use of the machine: what the user made must outlive the uninstall.
mkdir -p "$appdata/logs"
echo audit >"$appdata/logs/20261216-100000.log"
echo "a file of the user's" >"$pf/notes.txt"
timeout 300 "$wine" "C:\\Program Files\\Veyra Assistant\\uninstall.exe" /S
settle
check "the uninstaller removes the programs and itself" test ! -e "$pf/veyra-cli.exe" -a ! -e "$pf/uninstall.exe"
check "and no more than that: a file of the user's in the folder stays" test -f "$pf/notes.txt"
check "the Start-menu entry is gone" test ! -e "$menu"
reg=$(timeout 60 "$wine" reg query "$key" 2>&1 | tr -d '\r')
check "the Apps & features entry is gone" sh -c '! printf "%s\n" "$1" | grep -q DisplayName' sh "$reg"
check "the user's data is left alone" test -f "$appdata/logs/20261216-100000.log"
echo "${VEYRA_SUITE_PREFIX:-}$passed passed, $failed failed"
[ "$failed" = 0 ]
