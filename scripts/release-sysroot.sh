#!/usr/bin/env bash
# Assembles the target libraries of a cross release build: the -dev packages the portable
# build links (static archives, headers, CMake and pkg-config files) for the target
# architecture, unpacked into a directory of their own instead of being installed. An
# apt install of multiarch -dev packages would replace the machine's own ones for amd64;
# this touches nothing installed. The only system change is the foreign architecture in
# dpkg and its package lists (`dpkg --add-architecture`, `apt-get update`), which removes
# nothing.
#
# The .deb files come through `apt-get download`, which checks each against the SHA-256 of
# the mirror's Packages index, itself verified by the signed InRelease file; the sums of
# the files unpacked are kept in <sysroot>/.debs for the record. The result is cached: a
# second run with the same package versions does nothing.
#
# Usage: scripts/release-sysroot.sh [--arch arm64] [--out DIR]
#   --out DIR   sysroot directory (default: build-release/<arch>-sysroot)
# Prints the sysroot on its last line.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
arch=arm64
out=""

die() {
  printf 'release-sysroot: %s\n' "$*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --arch) arch=${2:?--arch needs a value}; shift 2 ;;
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $1" ;;
  esac
done
case $arch in
  arm64) ;;
  *) die "unsupported architecture: $arch" ;;
esac
[[ -n $out ]] || out="$root/build-release/$arch-sysroot"

# What cmake/portable.cmake links, and what the CMake package files of those refer to
# (Boost.JSON's needs Boost.Container; fmt's names its shared library even when only its
# header-only target is used).
PACKAGES=(
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-container1.81-dev
  libsqlite3-dev libsqlitecpp-dev libsodium-dev libfmt-dev libfmt9
  libssl-dev zlib1g-dev libbrotli-dev libmariadb-dev
)

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  [[ $(id -u) -eq 0 ]] || die "dpkg does not know $arch; as root this script adds it (dpkg --add-architecture $arch)"
  dpkg --add-architecture "$arch"
  apt-get update -qq
fi
versions=()
for p in "${PACKAGES[@]}"; do
  v=$(apt-cache policy "$p:$arch" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
  if [[ -z $v || $v == "(none)" ]]; then
    [[ $(id -u) -eq 0 ]] || die "apt knows no $p:$arch; run apt-get update"
    apt-get update -qq
    v=$(apt-cache policy "$p:$arch" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }')
    [[ -n $v && $v != "(none)" ]] || die "the mirror offers no $p for $arch"
  fi
  versions+=("$p=$v")
done

stamp="$out/.built"
want=$(printf '%s\n' "${versions[@]}" | sha256sum | cut -d' ' -f1)
if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then
  printf 'release-sysroot: %s is up to date\n' "$out" >&2
  printf '%s\n' "$out"
  exit 0
fi

debs="$out.debs"
rm -rf "$out" "$debs"
mkdir -p "$debs"
chmod 755 "$debs" 2>/dev/null || true
(cd "$debs" && apt-get download -qq "${versions[@]/=/:$arch=}" 2>&1 | grep -v 'unsandboxed as root' >&2) || true
for v in "${versions[@]}"; do
  p=${v%%=*}
  compgen -G "$debs/${p}_*_$arch.deb" >/dev/null || die "apt did not download $p:$arch"
done
mkdir -p "$out"
for f in "$debs"/*.deb; do
  dpkg-deb -x "$f" "$out"
done
(cd "$debs" && sha256sum -- *.deb) >"$out/.debs"

# Absolute symbolic links (libfoo.so -> /lib/...) would point into the machine's own tree.
find "$out" -type l -lname '/*' | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$out$target" "$link"
done

printf '%s\n' "$want" >"$stamp"
rm -rf "$debs"
printf 'release-sysroot: unpacked %d packages into %s\n' "${#versions[@]}" "$out" >&2
printf '%s\n' "$out"
