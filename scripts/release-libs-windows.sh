#!/usr/bin/env bash
# Builds the static libraries the Windows release (x86_64-w64-mingw32) links, since Debian
# ships no MinGW builds of them: SQLite (the amalgamation made from Debian's source tree),
# SQLiteCpp, libsodium, and libcurl over Windows' own TLS (Schannel) with nghttp2 for
# HTTP/2. zlib is Debian's libz-mingw-w64; Boost's JSON and URL parts are compiled into the
# program from the host's headers. Every source comes from Debian's own source packages
# (`apt-get source`, the machine's mirror), pinned to a version and checked against the
# SHA-256 sums below before anything is unpacked. The result is cached outside the clone, in
# <out>/windows-amd64-<key>/ where the key is a hash of the pins and options: every clone on
# the machine shares it, a second run with the same pins does nothing, and new pins get a
# new directory of their own.
#
# Usage: scripts/release-libs-windows.sh [--out DIR]
#   --out DIR   cache directory (default: ${XDG_CACHE_HOME:-~/.cache}/ombrix/release-libs)
# Prints the install prefix on its last line. Exits 3 when the mirror no longer has the
# pinned sources (the pins want updating; the build itself did not fail).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out="${XDG_CACHE_HOME:-$HOME/.cache}/ombrix/release-libs"
host=x86_64-w64-mingw32

die() {
  printf 'release-libs-windows: %s\n' "$*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $1" ;;
  esac
done

SQLITE_VERSION=3.40.1-2+deb12u2
SQLITECPP_VERSION=3.2.1-1
SODIUM_VERSION=1.0.18-1+deb12u1
CURL_VERSION=7.88.1-10+deb12u15
NGHTTP2_VERSION=1.52.0-1+deb12u3
PINNED_SUMS="\
0843bc12e4364076477935ce313a6d0796fd899a989ff18ebb6545540e10e4ca  sqlite3_3.40.1-2+deb12u2.debian.tar.xz
ee3459ae9d00939741c7708fc1b8ce1bde12d8c3fb1dfa005bbbc8651d884e23  sqlite3_3.40.1-2+deb12u2.dsc
a5e95a18d1b59729278860559ded78751b9163ffb5bb906c5cd24c015f71d5fd  sqlite3_3.40.1.orig-www.tar.xz
aaa776260ab4dc976db34aa7891819484c8676b5b2783123ebc6301e2ca5d655  sqlite3_3.40.1.orig.tar.xz
019370d30dab2aeda2e2c1fabbf79a6e843e7be19a3d9f8c5eec814712744699  sqlitecpp_3.2.1-1.debian.tar.xz
17f12f093b06a9ab52db4d3819af62e197d0a12fba5039d752daf7bf355b795b  sqlitecpp_3.2.1-1.dsc
70c67d5680c47460f82a7abf8e6b0329bf2fb10795a982a6d8abc06adb42d693  sqlitecpp_3.2.1.orig.tar.gz
f410474e46346b06b162defa05b1be26906aeed6cf309e3d4ebe30b4d1350733  libsodium_1.0.18-1+deb12u1.debian.tar.xz
2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4  libsodium_1.0.18-1+deb12u1.dsc
d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4  libsodium_1.0.18.orig.tar.gz
961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b  curl_7.88.1-10+deb12u15.debian.tar.xz
2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4  curl_7.88.1-10+deb12u15.dsc
cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7  curl_7.88.1.orig.tar.gz
7a5a55d7123149a1b357f298cf895bd0a601e3a2807005ef6c95f3752803485f  curl_7.88.1.orig.tar.gz.asc
57aee32be437d31753cb36e6a518a48693f129cb884c17b0dcf323426331001d  nghttp2_1.52.0-1+deb12u3.debian.tar.xz
d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393  nghttp2_1.52.0-1+deb12u3.dsc
6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0  nghttp2_1.52.0.orig.tar.gz
"

# SQLite as Debian builds it, less what a router has no use for.
SQLITE_CFLAGS=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_JSON1
  -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_DEFAULT_FOREIGN_KEYS=0 -DSQLITE_OMIT_LOAD_EXTENSION)
NGHTTP2_CONFIGURE=(-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
  -DENABLE_FAILMALLOC=OFF -DCMAKE_BUILD_TYPE=Release)
SODIUM_CONFIGURE=(--disable-shared --enable-static --disable-debug --disable-dependency-tracking)
CURL_CONFIGURE=(
  --disable-shared --enable-static
  --with-schannel --without-openssl --with-zlib --without-brotli --without-zstd
  --enable-http --enable-proxy --disable-file --disable-ftp --disable-ldap --disable-ldaps
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual
  --without-gssapi --without-librtmp --without-libssh2 --without-libssh --without-wolfssh
  --without-libidn2 --without-libpsl --without-libgsasl --without-hyper
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
  --without-ca-bundle --without-ca-path --without-ca-fallback
)

want=$(printf '%s\n' "$SQLITE_VERSION" "$SQLITECPP_VERSION" "$SODIUM_VERSION" "$CURL_VERSION" \
  "$NGHTTP2_VERSION" "$PINNED_SUMS" "${SQLITE_CFLAGS[*]}" "${NGHTTP2_CONFIGURE[*]}" \
  "${SODIUM_CONFIGURE[*]}" "${CURL_CONFIGURE[*]}" | sha256sum | cut -d' ' -f1)
mkdir -p "$out"
out=$(cd "$out" && pwd)
prefix="$out/windows-amd64-${want:0:16}"
stamp="$prefix/.built"
# Clones building at the same time take turns; the later one finds the libraries built.
exec 9>"$prefix.lock"
flock 9
if [[ -f $stamp && $(cat "$stamp") == "$want" && -f $prefix/lib/libcurl.a ]]; then
  printf 'release-libs-windows: %s is up to date\n' "$prefix" >&2
  printf '%s\n' "$prefix"
  exit 0
fi

command -v "$host-gcc-posix" >/dev/null || die "the MinGW-w64 compiler is missing (Debian package g++-mingw-w64-x86-64-posix)"
[[ -f /usr/$host/lib/libz.a ]] || die "zlib for MinGW is missing (Debian package libz-mingw-w64-dev)"
command -v dpkg-source >/dev/null || die "dpkg-source is missing (Debian package dpkg-dev)"
command -v autoreconf >/dev/null || die "autoreconf is missing (Debian packages autoconf, automake, libtool)"
command -v tclsh >/dev/null || die "tclsh is missing (Debian package tcl); SQLite's amalgamation is made with it"
[[ -n $(apt-cache showsrc curl 2>/dev/null) ]] ||
  die "apt knows no source packages; scripts/release-libs.sh adds deb-src entries for the machine's mirrors (as root)"

work="$prefix.src"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/lib" "$prefix/include"
cd "$work"
chmod 755 "$work" 2>/dev/null || true
apt-get source --download-only -qq "sqlite3=$SQLITE_VERSION" "sqlitecpp=$SQLITECPP_VERSION" \
  "libsodium=$SODIUM_VERSION" "curl=$CURL_VERSION" "nghttp2=$NGHTTP2_VERSION" 2>&1 >/dev/null |
  grep -v 'unsandboxed as root' >&2 || true
for dsc in "sqlite3_$SQLITE_VERSION" "sqlitecpp_$SQLITECPP_VERSION" "libsodium_$SODIUM_VERSION" \
  "curl_$CURL_VERSION" "nghttp2_$NGHTTP2_VERSION"; do
  if [[ ! -f $dsc.dsc ]]; then
    printf 'release-libs-windows: the mirror no longer offers the pinned source %s; pin the versions it has\n' "$dsc" >&2
    exit 3
  fi
done
printf '%s' "$PINNED_SUMS" | sha256sum --quiet --strict -c - || die "a source file does not match its pinned SHA-256 sum"
for f in *; do
  grep -qF "  $f" <<<"$PINNED_SUMS" || die "apt fetched an unpinned file: $f"
done
dpkg-source --no-check -x "sqlite3_$SQLITE_VERSION.dsc" sqlite3 >/dev/null
dpkg-source --no-check -x "sqlitecpp_$SQLITECPP_VERSION.dsc" sqlitecpp >/dev/null
dpkg-source --no-check -x "libsodium_$SODIUM_VERSION.dsc" libsodium >/dev/null
dpkg-source --no-check -x "curl_$CURL_VERSION.dsc" curl >/dev/null
dpkg-source --no-check -x "nghttp2_$NGHTTP2_VERSION.dsc" nghttp2 >/dev/null

# Debian's patches touch build inputs; without autotools on the machine the shipped
# generated files must stay newer than them so make does not try to regenerate them.
settle() {
  find "$1" -name aclocal.m4 -exec touch {} +
  sleep 1
  find "$1" \( -name configure -o -name config.status \) -exec touch {} +
  sleep 1
  find "$1" \( -name Makefile.in -o -name '*config.h.in' \) -exec touch {} +
}
settle curl
settle libsodium

jobs=${JOBS:-2}
export CC="$host-gcc-posix" CXX="$host-g++-posix" AR="$host-ar" RANLIB="$host-ranlib"
unset PKG_CONFIG_PATH
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"

# SQLite: the single-file amalgamation is generated on the build machine (native tools),
# then compiled for the target.
(cd sqlite3 && env -u CC -u CXX -u AR -u RANLIB ./configure >configure.out 2>&1 &&
  env -u CC -u CXX -u AR -u RANLIB make sqlite3.c >make.out 2>&1 &&
  "$CC" "${SQLITE_CFLAGS[@]}" -c sqlite3.c -o sqlite3.o &&
  "$AR" rcs "$prefix/lib/libsqlite3.a" sqlite3.o &&
  install -m 644 sqlite3.h sqlite3ext.h "$prefix/include/") ||
  die "SQLite did not build (see $work/sqlite3)"

# SQLiteCpp against that SQLite: a handful of sources, compiled directly, told which parts
# of SQLite were left out (extension loading) so it does not reach for them.
(cd sqlitecpp && mkdir -p obj &&
  for src in src/*.cpp; do
    "$CXX" -O2 -std=c++17 -DSQLITE_OMIT_LOAD_EXTENSION -Iinclude -I"$prefix/include" -c "$src" \
      -o "obj/$(basename "$src" .cpp).o" 2>>build.out || exit 1
  done &&
  "$AR" rcs "$prefix/lib/libSQLiteCpp.a" obj/*.o &&
  cp -R include/SQLiteCpp "$prefix/include/") || die "SQLiteCpp did not build (see $work/sqlitecpp/build.out)"

# Debian's libsodium source carries no generated configure script.
(cd libsodium && { [[ -x configure ]] || autoreconf -fi >autoreconf.out 2>&1; } &&
  ./configure --host="$host" --prefix="$prefix" "${SODIUM_CONFIGURE[@]}" >configure.out 2>&1 &&
  make -j "$jobs" >make.out 2>&1 && make install >/dev/null 2>&1) ||
  die "libsodium did not build (see $work/libsodium)"

# MinGW has both clock_gettime (winpthread) and GetTickCount64; nghttp2 1.52 then leaves a
# helper undefined, so it is told to use the Windows clock alone.
(cmake -S nghttp2 -B nghttp2/out -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_RC_COMPILER="$host-windres" \
  -DHAVE_CLOCK_GETTIME=0 \
  "${NGHTTP2_CONFIGURE[@]}" >nghttp2.configure.out &&
  cmake --build nghttp2/out -j "$jobs" >nghttp2.make.out &&
  cmake --install nghttp2/out >/dev/null) || die "nghttp2 did not build (see $work/nghttp2*.out)"

# nghttp2's static header declares its functions as dllimport unless told otherwise.
export CPPFLAGS="-DNGHTTP2_STATICLIB"
(cd curl && ./configure --host="$host" --prefix="$prefix" "${CURL_CONFIGURE[@]}" \
  --with-nghttp2="$prefix" >configure.out 2>&1 &&
  make -C lib -j "$jobs" >make.out 2>&1 && make -C lib install >/dev/null &&
  make -C include install >/dev/null) ||
  die "curl did not build (see $work/curl)"

printf '%s\n' "$want" >"$stamp"
rm -rf "$work"
printf 'release-libs-windows: built %s\n' "$prefix" >&2
printf '%s\n' "$prefix"
