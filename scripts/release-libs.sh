#!/usr/bin/env bash
# Builds the static libraries a portable release links that Debian ships only as shared ones:
# libcurl (HTTP/1.1 and HTTP/2 over OpenSSL, proxies, zlib and brotli; no Kerberos, LDAP,
# RTMP, SSH, IDN or PSL) and nghttp2 under it. Both come from Debian's own source packages
# (`apt-get source`, the machine's mirror), pinned to a version and checked against the
# SHA-256 sums below before anything is unpacked. The result is cached outside the clone, in
# <out>/<arch>-<key>/ where the key is a hash of the pins and options: every clone on the
# machine shares it, a second run with the same pins does nothing, and new pins get a new
# directory of their own.
#
# Usage: scripts/release-libs.sh [--arch amd64|arm64] [--sysroot DIR] [--out DIR]
#   --sysroot DIR  the target's unpacked -dev packages for a cross build
#                  (scripts/release-sysroot.sh): OpenSSL, zlib and brotli come from there
#   --out DIR      cache directory (default: ${XDG_CACHE_HOME:-~/.cache}/ombrix/release-libs)
# Prints the install prefix on its last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
arch=amd64
out="${XDG_CACHE_HOME:-$HOME/.cache}/ombrix/release-libs"
sysroot=""

die() {
  printf 'release-libs: %s\n' "$*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs a value}; shift 2 ;;
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    --sysroot) sysroot=${2:?--sysroot needs a directory}; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $1" ;;
  esac
done

# The build changes directory; the cache is named absolutely.
mkdir -p "$out"
out=$(cd "$out" && pwd)

case $arch in
  amd64) host="" ; triplet=x86_64-linux-gnu ;;
  arm64) host=aarch64-linux-gnu ; triplet=aarch64-linux-gnu ;;
  *) die "unsupported architecture: $arch" ;;
esac

# Source packages and the sums of every file apt fetches for them.
CURL_VERSION=7.88.1-10+deb12u15
NGHTTP2_VERSION=1.52.0-1+deb12u3
PINNED_SUMS="\
2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4  curl_7.88.1-10+deb12u15.dsc
cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7  curl_7.88.1.orig.tar.gz
7a5a55d7123149a1b357f298cf895bd0a601e3a2807005ef6c95f3752803485f  curl_7.88.1.orig.tar.gz.asc
961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b  curl_7.88.1-10+deb12u15.debian.tar.xz
d4fcb364e461616ef63cb0653a71f08a9ae23703d497745e90160ed7d1eda393  nghttp2_1.52.0-1+deb12u3.dsc
6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0  nghttp2_1.52.0.orig.tar.gz
57aee32be437d31753cb36e6a518a48693f129cb884c17b0dcf323426331001d  nghttp2_1.52.0-1+deb12u3.debian.tar.xz
"

NGHTTP2_CONFIGURE=(-DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF
  -DENABLE_FAILMALLOC=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_BUILD_TYPE=Release)
CURL_CONFIGURE=(
  --disable-shared --enable-static --with-pic
  --with-openssl --with-zlib --with-brotli --without-zstd
  --enable-http --enable-proxy --disable-file --disable-ftp --disable-ldap --disable-ldaps
  --disable-rtsp --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt --disable-manual
  --without-gssapi --without-librtmp --without-libssh2 --without-libssh --without-wolfssh
  --without-libidn2 --without-libpsl --without-libgsasl --without-hyper
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
  --without-ca-bundle --without-ca-path --without-ca-fallback
)

sysroot_stamp=""
if [[ -n $sysroot ]]; then
  sysroot=$(cd "$sysroot" && pwd) || die "no sysroot at $sysroot"
  sysroot_stamp=$(cat "$sysroot/.built" 2>/dev/null) || die "$sysroot is not a finished sysroot"
fi
# A native build's stamp stays what it was before cross builds existed, so caches stay valid.
want=$(printf '%s\n' "$CURL_VERSION" "$NGHTTP2_VERSION" "$PINNED_SUMS" \
  "${NGHTTP2_CONFIGURE[*]}" "${CURL_CONFIGURE[*]}" ${sysroot_stamp:+"$sysroot_stamp"} | sha256sum | cut -d' ' -f1)
mkdir -p "$out"
prefix="$out/$arch-${want:0:16}"
stamp="$prefix/.built"
# Clones building at the same time take turns; the later one finds the libraries built.
exec 9>"$prefix.lock"
flock 9
if [[ -f $stamp && $(cat "$stamp") == "$want" && -f $prefix/lib/libcurl.a ]]; then
  printf 'release-libs: %s is up to date\n' "$prefix" >&2
  printf '%s\n' "$prefix"
  exit 0
fi

command -v dpkg-source >/dev/null || die "dpkg-source is missing (Debian package dpkg-dev)"

# apt-get source needs deb-src entries. Where the machine has none, the same mirrors as its
# deb entries are added as sources, in a file of our own.
srcfile=/etc/apt/sources.list.d/ombrix-deb-src.sources
srclist=/etc/apt/sources.list.d/ombrix-deb-src.list
if [[ -z $(apt-cache showsrc curl 2>/dev/null) ]]; then
  [[ $(id -u) -eq 0 ]] || die "apt knows no source packages; as root this script adds deb-src entries for the machine's mirrors"
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f && $f != "$srcfile" ]] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|$)/ && !/(^|\n)Enabled:[[:space:]]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
  done >"$srcfile.part"
  if [[ -s $srcfile.part ]]; then mv -f "$srcfile.part" "$srcfile"; else rm -f "$srcfile.part"; fi
  if [[ -f /etc/apt/sources.list ]] && grep -qE '^deb[[:space:]]' /etc/apt/sources.list; then
    grep -E '^deb[[:space:]]' /etc/apt/sources.list | sed -E 's/^deb[[:space:]]/deb-src /' >"$srclist"
  fi
  apt-get update -qq
  [[ -n $(apt-cache showsrc curl 2>/dev/null) ]] || die "apt still knows no source package of curl"
  printf 'release-libs: added deb-src entries for the machine'"'"'s mirrors\n' >&2
fi

work="$prefix.src"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix"
cd "$work"
# apt drops privileges for the download where it can; a directory it may write to avoids
# its warning about downloading as root.
chmod 755 "$work" 2>/dev/null || true
apt-get source --download-only -qq "curl=$CURL_VERSION" "nghttp2=$NGHTTP2_VERSION" 2>&1 >/dev/null |
  grep -v 'unsandboxed as root' >&2 || true
# Mirrors keep only the newest revision of a package: once a security update replaces the
# pinned one, its sources are gone. That asks for new pins, not a broken build; release.sh
# and scripts/test.sh pass the status on so the run can say so and move on.
if [[ ! -f curl_$CURL_VERSION.dsc || ! -f nghttp2_$NGHTTP2_VERSION.dsc ]]; then
  printf 'release-libs: the mirror no longer offers the pinned sources (curl %s, nghttp2 %s); pin the versions it has\n' \
    "$CURL_VERSION" "$NGHTTP2_VERSION" >&2
  exit 3
fi
printf '%s' "$PINNED_SUMS" | sha256sum --quiet --strict -c - || die "a source file does not match its pinned SHA-256 sum"
for f in *; do
  grep -qF "  $f" <<<"$PINNED_SUMS" || die "apt fetched an unpinned file: $f"
done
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
settle nghttp2

jobs=${JOBS:-2}
cross=()
if [[ -n $host ]]; then
  cross=(--host="$host")
  export CC="$host-gcc" CXX="$host-g++" AR="$host-ar" RANLIB="$host-ranlib"
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig"
fi
if [[ -n $sysroot ]]; then
  # The target's libraries are unpacked packages, not installed ones: their headers and
  # archives are named to the compiler, and pkg-config answers with paths inside them.
  export PKG_CONFIG_SYSROOT_DIR="$sysroot"
  export CPPFLAGS="-isystem $sysroot/usr/include/$triplet -isystem $sysroot/usr/include"
  export LDFLAGS="-L$sysroot/usr/lib/$triplet"
  # nghttp2 lies in the prefix, outside that tree: its paths must not get the sysroot.
  cat >"$work/pkg-config" <<'EOF'
#!/bin/sh
case " $* " in *nghttp2*) unset PKG_CONFIG_SYSROOT_DIR ;; esac
exec pkg-config "$@"
EOF
  chmod 755 "$work/pkg-config"
  export PKG_CONFIG="$work/pkg-config" PKGCONFIG="$work/pkg-config"
fi
export CFLAGS="-O2 -fPIC"

# Debian's nghttp2 source carries no generated configure script; its CMake build needs none.
ncross=()
[[ -z $host ]] || ncross=(-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64
  -DCMAKE_C_COMPILER="$host-gcc" -DCMAKE_CXX_COMPILER="$host-g++"
  -DCMAKE_FIND_ROOT_PATH="$sysroot;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY)
(cmake -S nghttp2 -B nghttp2/out -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  "${ncross[@]}" "${NGHTTP2_CONFIGURE[@]}" >nghttp2.configure.out &&
  cmake --build nghttp2/out -j "$jobs" >nghttp2.make.out &&
  cmake --install nghttp2/out >/dev/null) || die "nghttp2 did not build (see $work/nghttp2*.out)"

# curl finds nghttp2 in the prefix and everything else (OpenSSL, zlib, brotli) in the
# system's static archives of the target.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
(cd curl && ./configure --prefix="$prefix" "${cross[@]}" "${CURL_CONFIGURE[@]}" \
  --with-nghttp2="$prefix" >configure.out &&
  make -C lib -j "$jobs" >make.out && make -C lib install >/dev/null &&
  make -C include install >/dev/null && install -m 644 libcurl.pc "$prefix/lib/pkgconfig/") ||
  die "curl did not build (see $work/curl)"

printf '%s\n' "$want" >"$stamp"
rm -rf "$work"
printf 'release-libs: built %s\n' "$prefix" >&2
printf '%s\n' "$prefix"
