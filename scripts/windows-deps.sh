#!/usr/bin/env bash
# Builds the libraries the Windows core needs (OpenSSL, libssh, curl, libzip, RE2,
# libarchive, GoogleTest) for x86_64-w64-mingw32 from Debian's own source packages,
# as static libraries, into a cache outside the clone. The cache folder is named by
# the source versions and this script's hash; a library already built there is not
# built again. Prints the prefix on its last line. Run as root (apt).
#
# Most of a cold build used to be CMake's configure checks, each one compiler run
# after the other (libarchive alone runs hundreds). Their answers for this one
# toolchain and these sources are kept in cmake/windows-deps/NAME.cmake and loaded
# as the initial cache; a file recorded for another source version or compiler is
# not used, and that library runs its checks as before. VEYRA_WINDOWS_DEPS_RECORD=1
# (best with an empty cache folder) writes the files anew from the checks' answers.

set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
CHECKS=$REPO/cmake/windows-deps
CACHE_ROOT=${VEYRA_WINDOWS_DEPS_CACHE:-/var/cache/veyra-windows-deps}
HOST=x86_64-w64-mingw32
JOBS=${JOBS:-2}
SRC_PKGS=(openssl libssh curl libzip re2 libarchive googletest)

log() { printf 'windows-deps: %s\n' "$*" >&2; }

# A deb-src twin of every Debian entry the machine already uses, so apt-get source
# asks the same mirror (snapshot or not) for the same versions as the binaries.
ensure_deb_src() {
  local list=/etc/apt/sources.list.d/veyra-deb-src.sources
  local codename
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { log "cannot tell the Debian release"; return 1; }
  local tmp
  tmp=$(mktemp)
  # deb822 files: copy each stanza that names this release, as deb-src.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ ! -e "$f" ] || [ "$f" = "$list" ]; then continue; fi
    awk -v rel="$codename" '
      function flush() {
        if (stanza != "" && types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ ("(^|[ \t])" rel "([-][a-z]+)?([ \t]|$)"))
          printf "%s\n", stanza
        stanza = ""; types = ""; suites = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^[ \t]*#/ { next }
      {
        line = $0
        if (tolower($1) == "types:") { types = $0; line = "Types: deb-src" }
        if (tolower($1) == "suites:") suites = $0
        if (tolower($1) == "architectures:") next
        stanza = stanza line "\n"
      }
      END { flush() }' "$f" >>"$tmp"
  done
  # One-line sources.list entries.
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    awk -v rel="$codename" '
      $1 == "deb" {
        i = 2
        opts = ""
        if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts $i " "; i++ } opts = opts $i " "; i++ }
        if ($(i+1) ~ ("^" rel "(-[a-z]+)?$")) {
          sub(/^deb[ \t]+/, "")
          printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $(i-1), $i
          for (j = i + 2; j <= NF; j++) printf " %s", $j
          printf "\n\n"
        }
      }' "$f" >>"$tmp"
  done
  if [ ! -s "$tmp" ]; then
    rm -f "$tmp"
    log "no Debian entry for $codename in the apt sources"
    return 1
  fi
  if ! cmp -s "$tmp" "$list"; then
    install -m 0644 "$tmp" "$list"
    log "apt-get update (deb-src entries in $list)"
    apt-get -o DPkg::Lock::Timeout=600 update -qq
  elif ! apt-cache showsrc openssl >/dev/null 2>&1 || [ -z "$(apt-cache showsrc openssl 2>/dev/null)" ]; then
    apt-get -o DPkg::Lock::Timeout=600 update -qq
  fi
  rm -f "$tmp"
}

# Binary package whose source version the Windows build should match.
declare -A BIN_OF=([openssl]=libssl-dev [libssh]=libssh-dev [curl]=libcurl4-openssl-dev [libzip]=libzip-dev
  [re2]=libre2-dev [libarchive]=libarchive-dev [googletest]=libgtest-dev)
declare -A SRC_DIR=() SRC_VER=()

# Source versions to try for package $1: the one the Linux build's package came
# from first, then what apt offers, newest first (mirrors drop old versions).
src_candidates() {
  local installed
  installed=$(dpkg-query -W -f='${source:Version}' "${BIN_OF[$1]}" 2>/dev/null || true)
  local offered
  offered=$(apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -Vr | uniq)
  if [ -n "$installed" ] && grep -qxF "$installed" <<<"$offered"; then echo "$installed"; fi
  grep -vxF "${installed:-none}" <<<"$offered" || true
}

# Unpacks the source of package $1 under $SRC (once) and records its folder and version.
fetch() {
  local p=$1 v dir
  for v in $(src_candidates "$p"); do
    dir=$SRC/$p-$v
    if [ ! -d "$dir/done" ]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source -qq --only-source "$p=$v" >"$dir/fetch.log" 2>&1); then
        log "source $p $v not available, trying an older one"
        continue
      fi
      mkdir "$dir/done"
    fi
    SRC_VER[$p]=$v
    SRC_DIR[$p]=$(find "$dir" -mindepth 1 -maxdepth 1 -type d ! -name 'done' | head -n 1)
    return 0
  done
  log "no source for $p could be fetched"
  return 1
}

cache_key() {
  local parts=()
  for p in "${SRC_PKGS[@]}"; do parts+=("$p=${SRC_VER[$p]}"); done
  parts+=("zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev 2>/dev/null || echo none)")
  parts+=("gcc=$($HOST-g++-posix -dumpfullversion 2>/dev/null || echo none)")
  parts+=("script=$(sha256sum "$0" | cut -c1-16)")
  parts+=("checks=$(cat "$CHECKS"/*.cmake 2>/dev/null | sha256sum | cut -c1-16)")
  printf '%s\n' "${parts[@]}" | sha256sum | cut -c1-16
}

# The first line of a checks file: which library, source and compiler it answers for.
checks_stamp() { printf '# %s %s %s\n' "$1" "${SRC_VER[$1]}" "$($HOST-gcc-posix -dumpfullversion)"; }

# Writes the answers of the configure checks of build folder $2 for library $1:
# the internal cache entries CMake's check modules leave, minus CMake's own and
# anything naming a path (those differ from build to build).
record_checks() {
  local name=$1 b=$2 f=$CHECKS/$1.cmake
  mkdir -p "$CHECKS"
  {
    checks_stamp "$name"
    echo "# Configure checks' answers for x86_64-w64-mingw32 (scripts/windows-deps.sh records them)."
    LC_ALL=C sed -nE 's/^([A-Za-z][A-Za-z0-9_]*):INTERNAL=(.*)$/\1 \2/p' "$b/CMakeCache.txt" |
      { grep -vE '^(CMAKE_|FIND_PACKAGE_MESSAGE_|__|_|pkgcfg_)' || true; } | { grep -v -e '/' -e ']==]' || true; } | LC_ALL=C sort |
      while read -r k v; do printf 'set(%s [==[%s]==] CACHE INTERNAL "")\n' "$k" "$v"; done
  } >"$f"
  log "$name: $(($(wc -l <"$f") - 2)) check answers recorded in $f"
}

cmake_build() {  # cmake_build NAME SRCDIR ARGS...  (TARGET=x: build only x, install nothing)
  local name=$1 src=$2
  shift 2
  local b=$WORK/build-$name preload=() t0=$SECONDS
  rm -rf "$b"
  if [ "${VEYRA_WINDOWS_DEPS_RECORD:-0}" != 1 ] && [ -f "$CHECKS/$name.cmake" ]; then
    if [ "$(head -n 1 "$CHECKS/$name.cmake")" = "$(checks_stamp "$name")" ]; then
      preload=(-C "$CHECKS/$name.cmake")
    else
      log "$name: $CHECKS/$name.cmake answers for another source or compiler; running the checks"
    fi
  fi
  cmake "${preload[@]}" -S "$src" -B "$b" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$WORK/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >"$b.log" 2>&1 ||
    { tail -n 40 "$b.log" >&2; return 1; }
  log "$name: configured in $((SECONDS - t0)) s${preload:+ (checks preloaded)}"
  # What the configure decided, kept beside the library: a build with preloaded
  # answers can be compared with one that ran the checks.
  mkdir -p "$PREFIX/.configured/$name"
  find "$b" -maxdepth 3 -name '*.h' -path '*config*' -exec cp {} "$PREFIX/.configured/$name/" \;
  if [ "${VEYRA_WINDOWS_DEPS_RECORD:-0}" = 1 ]; then record_checks "$name" "$b"; fi
  cmake --build "$b" -j"$JOBS" ${TARGET:+--target "$TARGET"} >>"$b.log" 2>&1 || { tail -n 60 "$b.log" >&2; return 1; }
  [ -n "${TARGET:-}" ] && return 0
  cmake --install "$b" >>"$b.log" 2>&1 || { tail -n 40 "$b.log" >&2; return 1; }
}

# Static prefix: what a library needs privately is needed by every program.
fold_private() {
  local pc
  for pc in "$PREFIX"/lib/pkgconfig/*.pc; do
    [ -e "$pc" ] || continue
    awk '
      /^Libs\.private:/ { sub(/^Libs\.private:/, ""); lp = lp " " $0; next }
      /^Requires\.private:/ { sub(/^Requires\.private:/, ""); rp = rp " " $0; next }
      { lines[++n] = $0 }
      END {
        for (i = 1; i <= n; i++) {
          l = lines[i]
          if (l ~ /^Libs:/) l = l lp
          if (l ~ /^Requires:/) { l = l (rp != "" ? "," rp : ""); hadreq = 1 }
          print l
        }
        if (!hadreq && rp != "") print "Requires:" rp
      }' "$pc" >"$pc.new" && mv "$pc.new" "$pc"
    sed -i -e 's/^\(Requires:\)[ ,]*/\1 /' -e 's/, *,/,/g' -e 's/,[ ]*$//' "$pc"
    # Libraries named by path would reach CMake as link options, ahead of the
    # objects that need them: name them as -l like the rest.
    sed -i -E "s#${PREFIX}/lib/lib([A-Za-z0-9_]+)\.a#-l\1#g" "$pc"
  done
}

add_cflag() {  # add_cflag PC FLAG
  sed -i "s|^Cflags:\(.*\)|Cflags:\1 $2|" "$PREFIX/lib/pkgconfig/$1.pc"
}

# ENGINE stays in: libssh 0.10 calls it whatever the build. DES and Blowfish too
# (libssh names their ciphers). Left out: what neither libssh nor curl's HTTPS and
# proxies call (CMS, timestamps, certificate transparency, OCSP, CMP, DTLS, ...).
build_openssl() {
  local b=$WORK/build-openssl
  rm -rf "$b" && cp -a "${SRC_DIR[openssl]}" "$b"
  (cd "$b" && ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
    no-shared no-tests no-module no-legacy no-dso no-ui-console no-comp \
    no-srp no-idea no-mdc2 no-rc5 no-whirlpool no-seed no-camellia no-aria no-sm2 no-sm3 no-sm4 no-gost \
    no-cms no-ts no-ct no-ocsp no-cmp no-srtp no-dtls no-ec2m no-rc2 no-rc4 no-cast no-siphash no-ocb \
    no-rfc3779 no-capieng no-padlockeng no-loadereng no-autoload-config no-nextprotoneg \
    >"$b.log" 2>&1 &&
    make -j"$JOBS" build_libs >>"$b.log" 2>&1 &&
    make install_dev >>"$b.log" 2>&1) || { tail -n 60 "$b.log" >&2; return 1; }
}

build_zlib-dep() {  # zlib comes built from Debian (libz-mingw-w64-dev); give it a pkg-config file.
  mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include" "$PREFIX/lib"
  cp /usr/$HOST/include/zlib.h /usr/$HOST/include/zconf.h "$PREFIX/include/"
  cp /usr/$HOST/lib/libz.a "$PREFIX/lib/libz.a"
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=$PREFIX
Name: zlib
Description: zlib compression library
Version: $(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' /usr/$HOST/include/zlib.h)
Libs: -L\${prefix}/lib -lz
Cflags: -I\${prefix}/include
EOF
  # nlohmann/json is headers only; the host's copy serves every target.
  mkdir -p "$PREFIX/share/cmake"
  cp -a /usr/include/nlohmann "$PREFIX/include/"
  cp -a /usr/share/cmake/nlohmann_json "$PREFIX/share/cmake/"
}

build_libssh() {
  cmake_build libssh "${SRC_DIR[libssh]}" -DWITH_GSSAPI=OFF -DWITH_EXAMPLES=OFF -DWITH_SERVER=OFF -DUNIT_TESTING=OFF \
    -DCLIENT_TESTING=OFF -DSERVER_TESTING=OFF -DWITH_ZLIB=ON -DWITH_NACL=OFF -DWITH_GCRYPT=OFF -DWITH_MBEDTLS=OFF \
    -DWITH_PCAP=OFF -DWITH_SFTP=OFF -DWITH_SYMBOL_VERSIONING=OFF -DWITH_ABI_BREAK=OFF \
    -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON
  # The static library needs its users to say so (no dllimport), and the system
  # libraries it calls.
  add_cflag libssh -DLIBSSH_STATIC=1
  sed -i 's|^Libs:\(.*\)|Libs:\1 -lssl -lcrypto -lz -lws2_32 -liphlpapi -lcrypt32 -lbcrypt|' "$PREFIX/lib/pkgconfig/libssh.pc"
}

# HTTPS and the proxies (HTTP, HTTPS, SOCKS; Basic proxy login in the URL) only:
# no cookies, HSTS, alt-svc, DoH, netrc, MIME forms, NTLM or Digest logins.
build_curl() {
  cmake_build curl "${SRC_DIR[curl]}" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DCURL_ZLIB=ON -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DOPENSSL_ROOT_DIR="$PREFIX" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DZLIB_ROOT="$PREFIX" -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_ALTSVC=ON \
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  add_cflag libcurl -DCURL_STATICLIB
}

build_libzip() {
  cmake_build libzip "${SRC_DIR[libzip]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_WINDOWS_CRYPTO=ON \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_ROOT="$PREFIX"
  add_cflag libzip -DZIP_STATIC
  sed -i 's|^Libs:\(.*\)|Libs:\1 -lz -lbcrypt -ladvapi32|' "$PREFIX/lib/pkgconfig/libzip.pc"
}

build_re2() {
  # Debian's source leaves out the generated Unicode and Perl class tables; make
  # them the way its own build does (REBUILD_TABLES), from unicode-data.
  local s=$WORK/src-re2
  rm -rf "$s" && cp -a "${SRC_DIR[re2]}" "$s"
  (cd "$s" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) || { log "re2 tables failed"; return 1; }
  cmake_build re2 "$s" -DRE2_BUILD_TESTING=OFF
  if [ ! -e "$PREFIX/lib/pkgconfig/re2.pc" ]; then
    cat >"$PREFIX/lib/pkgconfig/re2.pc" <<EOF
prefix=$PREFIX
Name: re2
Description: RE2 is a fast, safe, thread-friendly regular expression engine.
Version: ${SRC_VER[re2]}
Libs: -L\${prefix}/lib -lre2
Cflags: -I\${prefix}/include -pthread
EOF
  fi
}

build_libarchive() {
  # Its build always makes a DLL as well; only the static library is built and
  # installed here (half the compiling).
  TARGET=archive_static cmake_build libarchive "${SRC_DIR[libarchive]}" -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_NETTLE=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_LZO=OFF -DENABLE_LZ4=OFF -DENABLE_LIBB2=OFF -DENABLE_ICONV=OFF -DENABLE_CNG=OFF -DENABLE_ZLIB=ON \
    -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DZLIB_ROOT="$PREFIX" -DZLIB_WINAPI_EXITCODE=1 -DZLIB_WINAPI_EXITCODE__TRYRUN_OUTPUT=
  # (Its zlib check would run a Windows program: Debian's zlib is built without
  # ZLIB_WINAPI, which is that check's answer.)
  local b=$WORK/build-libarchive s=${SRC_DIR[libarchive]} a
  a=$(find "$b" -name libarchive_static.a | head -n 1)
  [ -n "$a" ] || { log "libarchive: no static library built"; return 1; }
  install -D -m 0644 "$a" "$PREFIX/lib/libarchive.a"
  install -D -m 0644 -t "$PREFIX/include" "$s/libarchive/archive.h" "$s/libarchive/archive_entry.h"
  install -D -m 0644 "$b/build/pkgconfig/libarchive.pc" "$PREFIX/lib/pkgconfig/libarchive.pc"
  add_cflag libarchive -DLIBARCHIVE_STATIC
  sed -i 's|^Libs:\(.*\)|Libs:\1 -lz -lbcrypt|' "$PREFIX/lib/pkgconfig/libarchive.pc"
}

build_googletest() {
  cmake_build googletest "${SRC_DIR[googletest]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF
}

command -v $HOST-g++-posix >/dev/null || { log "$HOST-g++-posix missing: run scripts/setup.sh"; exit 1; }
ensure_deb_src
SRC=$CACHE_ROOT/src
mkdir -p "$SRC"
for p in "${SRC_PKGS[@]}"; do fetch "$p"; done
key=$(cache_key)
PREFIX=$CACHE_ROOT/$key
WORK=$(mktemp -d "${TMPDIR:-/tmp}/veyra-windows-deps.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$PREFIX/.built" "$SRC"

cat >"$WORK/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $HOST-gcc-posix)
set(CMAKE_CXX_COMPILER $HOST-g++-posix)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$HOST $PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

# Called as a plain statement, so that set -e stops at a failing step inside it.
build_one() {
  local p=$1 t0
  if [ -e "$PREFIX/.built/$p" ]; then return 0; fi
  t0=$(date +%s)
  log "building $p"
  "build_$p"
  touch "$PREFIX/.built/$p"
  log "built $p in $(($(date +%s) - t0)) s"
}

# Two chains side by side: much of each build is a configure step that runs one
# compiler at a time, so the other chain uses the idle core. OpenSSL comes before
# the two that link it.
start=$(date +%s)
build_one zlib-dep
(for p in openssl libssh curl; do build_one "$p"; done) &
chain1=$!
(for p in libarchive re2 libzip googletest; do build_one "$p"; done) &
chain2=$!
rc=0
wait "$chain1" || rc=1
wait "$chain2" || rc=1
if [ "$rc" != 0 ]; then
  log "a library failed to build (see above)"
  exit 1
fi
fold_private
touch "$PREFIX/.complete"
log "ready in $(($(date +%s) - start)) s"
echo "$PREFIX"
