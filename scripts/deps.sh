#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Ombrix needs.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git ca-certificates curl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libsqlitecpp-dev libsqlite3-dev sqlite3 libsodium-dev libfmt-dev
  libmariadb-dev mariadb-server mariadb-client libkainjow-mustache-dev
  libgtest-dev libgmock-dev googletest
  nodejs chromium
  wrk nginx-light jq python3 valgrind
  galera-4 rsync iproute2
  python3-prometheus-client
  clang libclang-rt-14-dev clang-format
  dpkg-dev libssl-dev zlib1g-dev libbrotli-dev openssl
  g++-aarch64-linux-gnu binutils-aarch64-linux-gnu qemu-user-static binfmt-support
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 autoconf automake libtool tcl zip unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine may carry its own Node.js build that already bundles npm.
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" >/dev/null
fi
