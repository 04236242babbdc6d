#!/usr/bin/env bash
# Builds a router release into deploy/dist for the hub to serve: a portable executable
# (everything but the C library linked in: cmake/portable.cmake, with the static libcurl of
# scripts/release-libs.sh) packed as ombrix-<version>-linux-<arch>.tar.gz (executable, web/,
# README.md), SHA256SUMS, and manifest.json with the version, the notes and every release
# file of that version in the directory (os, arch, name, sha256, size, computed from the
# files). The build refuses an executable that needs any shared library but glibc's, and
# states the oldest glibc it needs (its newest GLIBC_ symbol version) in the README.
#
# Usage: scripts/release.sh [options]
#   --version V     release version (default: the project's version, or the --binary's own)
#   --notes TEXT    release notes (default: "Ombrix <version>")
#   --notes-file F  release notes read from a file
#   --hub URL       official hub address, built in as the router's default -hub
#   --pubkey HEX    the hub's catalog public key, built in as the router's default -pubkey
#   --arch A        amd64 (default on x86_64) or arm64 (cross-built with aarch64-linux-gnu)
#   --os OS         linux (default) or windows: ombrix-<version>-windows-amd64.zip with
#                   ombrix.exe (router role only), cross-built with MinGW-w64 and the static
#                   libraries of scripts/release-libs-windows.sh, checked under Wine when
#                   the machine has it
#   --binary PATH   package this already built executable instead of building one
#   --out DIR       release directory (default: deploy/dist)
#   --build-dir DIR build directory for the release build (default: build-release, or
#                   build-release-arm64 for arm64, build-release-windows for Windows)
#
# Exits 3 when the pinned library sources are no longer on the mirror (see
# scripts/release-libs.sh): the pins want updating, the build itself did not fail.
#
# Release files of the version built elsewhere (ombrix-<version>-windows-amd64.zip, say)
# that already lie in the release directory are listed in the manifest too.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
version=""
notes=""
notes_set=0
hub=""
pubkey=""
binary=""
out="$root/deploy/dist"
build=""
arch=""
target_os=linux

die() {
  printf 'release: %s\n' "$*" >&2
  exit 1
}

while (($#)); do
  case $1 in
    --version) version=${2:?--version needs a value}; shift 2 ;;
    --notes) notes=${2?--notes needs a value}; notes_set=1; shift 2 ;;
    --notes-file) notes=$(cat -- "${2:?--notes-file needs a file}"); notes_set=1; shift 2 ;;
    --hub) hub=${2:?--hub needs a value}; shift 2 ;;
    --pubkey) pubkey=${2:?--pubkey needs a value}; shift 2 ;;
    --arch) arch=${2:?--arch needs a value}; shift 2 ;;
    --os) target_os=${2:?--os needs a value}; shift 2 ;;
    --binary) binary=${2:?--binary needs a path}; shift 2 ;;
    --out) out=${2:?--out needs a directory}; shift 2 ;;
    --build-dir) build=${2:?--build-dir needs a directory}; shift 2 ;;
    -h | --help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown option: $1 (see --help)" ;;
  esac
done

# The version ends up in file names, URLs and install scripts.
[[ -z $version || $version =~ ^[A-Za-z0-9][A-Za-z0-9._+-]*$ ]] || die "unusable version: $version"
[[ -z $hub || $hub =~ ^https?://[][A-Za-z0-9.:-]+(/[A-Za-z0-9._~%/-]*)?$ ]] || die "unusable hub address: $hub"
[[ -z $pubkey || $pubkey =~ ^[0-9a-fA-F]{64}$ ]] || die "the public key must be 64 hexadecimal digits"
[[ ${hub: -1} != / ]] || die "give the hub address without a trailing slash: ${hub%/}"

case $(uname -s) in
  Linux) os=linux ;;
  *) die "releases are built on Linux" ;;
esac
machine=$(uname -m)
case $machine in
  x86_64 | amd64) native=amd64 ;;
  aarch64 | arm64) native=arm64 ;;
  armv6* | armv7*) native=arm ;;
  i386 | i486 | i586 | i686) native=386 ;;
  *) native=$machine ;;
esac
[[ -n $arch ]] || arch=$native
case $target_os in
  linux) ;;
  windows)
    [[ $arch == amd64 ]] || die "Windows releases are built for amd64, not $arch"
    [[ -z $binary ]] || die "--binary packs this machine's executables; a Windows build is made here"
    native=none  # nothing built for Windows runs directly here
    ;;
  *) die "releases are built for linux and windows, not $target_os" ;;
esac
[[ -z $binary || $arch == "$native" ]] || die "--arch names the architecture to build; a --binary is packed as this machine's"
case $target_os-$arch in
  windows-amd64) triplet=x86_64-w64-mingw32 ;;
  linux-amd64) triplet=x86_64-linux-gnu ;;
  linux-arm64) triplet=aarch64-linux-gnu ;;
  *) [[ -n $binary ]] || die "portable builds are made for amd64 and arm64, not $arch" ;;
esac
if [[ -z $build ]]; then
  if [[ $target_os == windows ]]; then
    build="$root/build-release-windows"
  elif [[ $arch == "$native" ]]; then build="$root/build-release"; else build="$root/build-release-$arch"; fi
fi
# Runs an executable of the target architecture: directly, or under qemu for a cross build.
run_target() {
  if [[ $target_os == windows ]]; then
    "$root/scripts/wine-run.sh" "$@"
  elif [[ $arch == "$native" ]]; then
    "$@"
  elif [[ $arch == arm64 ]] && command -v qemu-aarch64-static >/dev/null; then
    QEMU_LD_PREFIX=/usr/aarch64-linux-gnu qemu-aarch64-static "$@"
  else
    return 125
  fi
}

built=0
if [[ -z $binary ]]; then
  built=1
  if [[ -z $version ]]; then
    version=$(sed -n 's/^set(OMBRIX_VERSION "\([^"]*\)".*/\1/p' "$root/CMakeLists.txt")
    [[ -n $version ]] || die "no version given and none found in CMakeLists.txt"
  fi
  settings=(-DOMBRIX_VERSION="$version")
  # Unset settings go back to the project's defaults rather than what an earlier run left.
  if [[ -n $hub ]]; then settings+=(-DOMBRIX_HUB_URL="$hub"); else settings+=(-UOMBRIX_HUB_URL); fi
  if [[ -n $pubkey ]]; then settings+=(-DOMBRIX_PUBKEY="$pubkey"); else settings+=(-UOMBRIX_PUBKEY); fi
  if [[ $target_os == windows ]]; then
    libs=$("$root/scripts/release-libs-windows.sh" | tail -n 1)
    # The router's built-in catalog is made by the hub's own code, which runs on this
    # machine only: a host build (the ordinary one of scripts/build.sh) makes the source.
    host_build=${OMBRIX_HOST_BUILD:-$root/build}
    [[ -f $host_build/build.ninja ]] ||
      cmake -S "$root" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$host_build" --target ombrix_builtin_catalog -j "${JOBS:-2}"
    mkdir -p "$build"
    "$host_build/ombrix_builtin_catalog" "$build/builtin_catalog_data.cpp.part"
    mv -f "$build/builtin_catalog_data.cpp.part" "$build/builtin_catalog_data.cpp"
    settings+=(-DOMBRIX_RELEASE_LIBS="$libs" -DOMBRIX_BUILTIN_CATALOG_CPP="$build/builtin_catalog_data.cpp"
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/cross-windows.cmake")
  else
    libargs=(--arch "$arch")
    if [[ $arch != "$native" ]]; then
      [[ -f $root/cmake/cross-$arch.cmake ]] || die "no cross toolchain file cmake/cross-$arch.cmake for $arch"
      command -v "$triplet-g++" >/dev/null || die "the $triplet cross compiler is not installed (scripts/deps.sh)"
      # The target's libraries: its -dev packages unpacked under build-release, not installed.
      sysroot=$("$root/scripts/release-sysroot.sh" --arch "$arch" | tail -n 1)
      libargs+=(--sysroot "$sysroot")
      settings+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/cross-$arch.cmake" -DOMBRIX_TARGET_LIBS="$sysroot")
    fi
    libs=$("$root/scripts/release-libs.sh" "${libargs[@]}" | tail -n 1)
    settings+=(-DOMBRIX_PORTABLE=ON -DOMBRIX_RELEASE_LIBS="$libs")
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${settings[@]}" >/dev/null
  cmake --build "$build" --target ombrix -j "${JOBS:-2}"
  binary="$build/ombrix"
fi
if [[ $target_os == windows ]]; then
  binary="$build/ombrix.exe"
  [[ -f $binary ]] || die "no executable at $binary"
  # Only Windows' own DLLs may be needed: no MinGW runtime (libstdc++, libgcc,
  # winpthread) nor any library of ours.
  needed=$("$triplet-objdump" -p "$binary" | awk '/DLL Name:/ { print $3 }')
  for lib in $needed; do
    case ${lib,,} in
      kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ws2_32.dll | mswsock.dll | secur32.dll | \
        crypt32.dll | bcrypt.dll | normaliz.dll | wldap32.dll | iphlpapi.dll | msvcrt.dll | \
        api-ms-win-*.dll) ;;
      *) die "the Windows executable needs $lib, which Windows does not ship" ;;
    esac
  done
  printf 'release: %s links only %s\n' "$binary" "$(echo $needed)"
elif ((built)); then
  # Only the C library may come from the machine it runs on.
  objdump=objdump
  if [[ $arch != "$native" ]] && command -v "$triplet-objdump" >/dev/null; then objdump=$triplet-objdump; fi
  needed=$("$objdump" -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
  for lib in $needed; do
    case $lib in
      libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libresolv.so.* | ld-linux*.so.*) ;;
      *) die "the release executable needs $lib, which is not part of the C library" ;;
    esac
  done
  printf 'release: %s links only %s\n' "$binary" "$(echo $needed)"
else
  [[ -z $hub && -z $pubkey ]] || die "--hub and --pubkey are build settings; they cannot change a --binary"
fi
[[ -x $binary || $target_os == windows ]] || die "no executable at $binary"

# The executable must call itself what the release is called.
if own=$(run_target "$binary" version </dev/null); then
  own=${own%$'\r'}
  own=${own#Ombrix }
elif (($? == 125)) && [[ -n $version ]]; then
  if [[ $target_os == windows ]]; then
    printf 'release: cannot run Windows executables here (Wine); its version is not checked\n' >&2
  else
    printf 'release: cannot run %s executables here (qemu-user-static); its version is not checked\n' "$arch" >&2
  fi
  own=$version
else
  die "the executable at $binary does not run"
fi
if [[ -z $version ]]; then
  version=$own
  [[ $version =~ ^[A-Za-z0-9][A-Za-z0-9._+-]*$ ]] || die "unusable version from the executable: $version"
fi
[[ $own == "$version" ]] || die "the executable says it is $own, not $version"
((notes_set)) || notes="Ombrix $version"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [[ $target_os == windows ]]; then
  pkg="ombrix-$version-windows-$arch"
  mkdir "$stage/$pkg"
  cp "$binary" "$stage/$pkg/ombrix.exe"
  "$triplet-strip" "$stage/$pkg/ombrix.exe"
  printf 'release: stripped executable %s bytes\n' "$(stat -c %s "$stage/$pkg/ombrix.exe")"
  cp -R "$root/web" "$stage/$pkg/web"
  cat >"$stage/$pkg/README.md" <<EOF
# Ombrix $version (windows/$arch)

\`ombrix.exe router\` is the local gateway: OpenAI, Anthropic and Gemini compatible
endpoints at http://127.0.0.1:8301 behind one unified key, with its admin page at
http://127.0.0.1:8301/admin. It keeps everything in ombrix-router.db in the directory it
is started from and reads web\\ from there, so start it from this directory.

\`ombrix.exe help\` lists the options. The hub's download page offers install scripts
(install.ps1, start-router.bat) that set the router up with that hub's address and
catalog public key.

This build carries the router role only: the hub (catalog source and public web site)
needs MariaDB's client library and runs from the Linux release.

Runs on 64-bit Windows 10 or newer. Every library is inside ombrix.exe; HTTPS goes
through Windows' own TLS (Schannel) and trusts the certificates Windows trusts.
EOF
  mkdir -p "$out"
  archive="$out/$pkg.zip"
  rm -f "$archive.part"
  (cd "$stage" && find "$pkg" -exec touch -h -d @0 {} + && find "$pkg" | LC_ALL=C sort |
    zip -q -X -9 -@ "$archive.part") || die "zip failed"
  mv -f "$archive.part" "$archive"
  printf 'release: packed %s\n' "$archive"
else
pkg="ombrix-$version-$os-$arch"
mkdir "$stage/$pkg"
cp "$binary" "$stage/$pkg/ombrix"
chmod 755 "$stage/$pkg/ombrix"
strip=strip
if [[ $arch != "$native" ]]; then strip=$triplet-strip; fi
if command -v "$strip" >/dev/null; then "$strip" "$stage/$pkg/ombrix"; fi
printf 'release: stripped executable %s bytes\n' "$(stat -c %s "$stage/$pkg/ombrix")"
# The oldest glibc the executable runs on: the newest symbol version it asks for.
glibc=""
objdump=objdump
if [[ $arch != "$native" ]]; then objdump=$triplet-objdump; fi
if command -v "$objdump" >/dev/null; then
  glibc=$("$objdump" -T "$stage/$pkg/ombrix" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n 1 || true)
fi
requirements=""
if [[ -n $glibc ]]; then
  printf 'release: glibc baseline %s\n' "$glibc"
  requirements="Runs on Linux ($arch) with glibc $glibc or newer; musl systems such as Alpine
cannot run it. Every other
library is inside the executable; HTTPS trusts the system's CA certificates (the usual
places of Debian/Ubuntu, Fedora/RHEL, Alpine and openSUSE, or SSL_CERT_FILE/SSL_CERT_DIR).
"
fi
cp -R "$root/web" "$stage/$pkg/web"
cat >"$stage/$pkg/README.md" <<EOF
# Ombrix $version ($os/$arch)

One executable with two roles:

- \`./ombrix router\` is the local gateway: OpenAI, Anthropic and Gemini compatible
  endpoints at http://127.0.0.1:8301 behind one unified key, with its admin page at
  http://127.0.0.1:8301/admin. It keeps everything in ombrix-router.db in the directory
  it is started from and reads web/ from there, so start it from this directory.
- \`./ombrix hub\` is the catalog source and public web site (needs MySQL).

\`./ombrix help\` lists the options. The hub's download page offers install scripts that
set the router up with that hub's address and catalog public key.

$requirements
EOF

mkdir -p "$out"
archive="$out/$pkg.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$stage" -cf - "$pkg" | gzip -n -9 >"$archive.part"
mv -f "$archive.part" "$archive"
printf 'release: packed %s\n' "$archive"
fi

json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//$'\n'/\\n}
  s=${s//$'\r'/\\r}
  s=${s//$'\t'/\\t}
  s=$(printf '%s' "$s" | tr -d '\000-\010\013\014\016-\037')
  printf '"%s"' "$s"
}

# Every release file of this version, in name order; os and arch come from the name.
files=()
shopt -s nullglob
for f in "$out/ombrix-$version-"*; do
  name=${f##*/}
  case $name in *.tar.gz | *.tgz | *.zip | *.exe) ;; *) continue ;; esac
  files+=("$name")
done
shopt -u nullglob

entries=""
sums=""
for name in "${files[@]}"; do
  rest=${name#"ombrix-$version-"}
  rest=${rest%.tar.gz}
  rest=${rest%.tgz}
  rest=${rest%.zip}
  rest=${rest%.exe}
  file_os=${rest%%-*}
  file_arch=${rest#*-}
  [[ $file_os != "$rest" && -n $file_arch ]] || die "cannot tell system and architecture from $name"
  sum=$(sha256sum "$out/$name" | cut -d' ' -f1)
  size=$(stat -c %s "$out/$name")
  [[ -z $entries ]] || entries+=$',\n'
  entries+="    {\"os\": $(json_string "$file_os"), \"arch\": $(json_string "$file_arch"), \"name\": $(json_string "$name"), \"sha256\": \"$sum\", \"size\": $size}"
  sums+="$sum  $name"$'\n'
done

printf '%s' "$sums" >"$out/SHA256SUMS.part"
mv -f "$out/SHA256SUMS.part" "$out/SHA256SUMS"
{
  printf '{\n'
  printf '  "version": %s,\n' "$(json_string "$version")"
  printf '  "notes": %s,\n' "$(json_string "$notes")"
  if [[ -n $entries ]]; then printf '  "files": [\n%s\n  ]\n' "$entries"; else printf '  "files": []\n'; fi
  printf '}\n'
} >"$out/manifest.json.part"
mv -f "$out/manifest.json.part" "$out/manifest.json"
printf 'release: %s lists %d file(s) of %s\n' "$out/manifest.json" "${#files[@]}" "$version"
