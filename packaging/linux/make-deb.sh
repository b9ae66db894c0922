#!/usr/bin/env bash
# Makes the Debian package from a build folder with CPack and checks it the way a
# distribution would: desktop-file-validate, appstreamcli, lintian (warnings fail).
#   make-deb.sh BUILD_DIR   -> BUILD_DIR/packages/veyra-assistant_VERSION_ARCH.deb (path printed last)
set -euo pipefail
build=$(cd "$1" && pwd)
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { tail -n 40 "$build/cpack.log" >&2; exit 1; }
deb=$(ls "$build"/packages/veyra-assistant_*.deb)
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) KB" >&2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
dpkg-deb -x "$deb" "$stage"
desktop-file-validate "$stage"/usr/share/applications/*.desktop
appstreamcli validate --no-net --pedantic "$stage"/usr/share/metainfo/*.metainfo.xml >&2
lintian --fail-on error,warning --info "$deb" >&2
echo "package: desktop-file-validate, appstreamcli and lintian passed" >&2
echo "$deb"
