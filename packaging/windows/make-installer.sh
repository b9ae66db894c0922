#!/usr/bin/env bash
# NSIS variables such as $INSTDIR are written as they are, for makensis to expand.
# shellcheck disable=SC2016
# Makes the Windows installer from what the Windows builds made:
#   make-installer.sh CORE_BUILD [NATIVE_BUILD]
# CORE_BUILD: the MinGW cross build (its veyra-cli.exe, when built);
# NATIVE_BUILD: a windows-msvc build folder whose src/ui holds veyra-assistant.exe
# with windeployqt's output beside it. Writes CORE_BUILD/packages/veyra-assistant-VERSION-setup.exe
# and prints its path last.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
core=$(cd "$1" && pwd)
native=${2:-}

version=$(sed -n 's/^set(VEYRA_VERSION "v\([0-9.]*\)".*/\1/p' "$repo/CMakeLists.txt")
[ -n "$version" ] || { echo "make-installer: no version in CMakeLists.txt" >&2; exit 1; }

payload=$(mktemp -d)
gen=$(mktemp -d)
trap 'rm -rf "$payload" "$gen"' EXIT
if [ -n "$native" ]; then
  [ -f "$native/src/ui/veyra-assistant.exe" ] || { echo "make-installer: $native/src/ui/veyra-assistant.exe missing" >&2; exit 1; }
  # The window program with the Qt files windeployqt put beside it. The folder is
  # also the build's own: what CMake, Qt's code generators and the linker leave
  # there (the page's staged sources, moc and rcc output, the static library, the
  # program's test build) is no part of what a user runs.
  cp -a "$native/src/ui/." "$payload/"
  find "$payload" -mindepth 1 -maxdepth 1 \( -name '.*' -o -name 'CMakeFiles' -o -name '*_autogen' -o -name 'web' \
    -o -name 'veyra-assistant-e2e*' \) -exec rm -rf {} +
  find "$payload" \( -name '*.obj' -o -name '*.pdb' -o -name '*.ilk' -o -name '*.lib' -o -name '*.exp' -o -name '*.res' \
    -o -name '*.cmake' -o -name '*.ninja' \) -prune -exec rm -rf {} +
fi
cli=$(find "$core" -name veyra-cli.exe -path '*/src/*' | head -n 1)
if [ -n "$cli" ]; then
  cp "$cli" "$payload/"
  # The build keeps its debugging symbols; a user's copy needs none of them.
  if command -v x86_64-w64-mingw32-strip >/dev/null; then x86_64-w64-mingw32-strip "$payload/veyra-cli.exe"; fi
fi
if [ -z "$(ls -A "$payload")" ]; then
  echo "make-installer: nothing to package (no veyra-cli.exe in $core, no native build)" >&2
  exit 1
fi

# File and Delete lines for exactly the payload, so the uninstaller removes only what
# was installed.
: >"$gen/files.nsh"
: >"$gen/unfiles.nsh"
(cd "$payload" && find . -type d ! -name . | sort) | while read -r d; do
  d=${d#./}; w=${d//\//\\}
  printf 'CreateDirectory "$INSTDIR\\%s"\n' "$w" >>"$gen/files.nsh"
done
(cd "$payload" && find . -type f | sort) | while read -r f; do
  f=${f#./}; w=${f//\//\\}
  printf 'File "/oname=%s" "%s"\n' "$w" "$payload/$f" >>"$gen/files.nsh"
  printf 'Delete "$INSTDIR\\%s"\n' "$w" >>"$gen/unfiles.nsh"
done
(cd "$payload" && find . -type d ! -name . | sort -r) | while read -r d; do
  d=${d#./}; w=${d//\//\\}
  printf 'RMDir "$INSTDIR\\%s"\n' "$w" >>"$gen/unfiles.nsh"
done

mkdir -p "$core/packages"
out="$core/packages/veyra-assistant-$version-setup.exe"
size_kb=$(du -sk "$payload" | cut -f1)
makensis -V2 -DVERSION="$version" -DOUTFILE="$out" -DFILES="$gen/files.nsh" -DUNFILES="$gen/unfiles.nsh" \
  -DICON="$repo/src/ui/veyra-assistant.ico" -DSIZE_KB="$size_kb" "$here/installer.nsi" >&2
echo "$out"
