#!/usr/bin/env bash
# Runs the hub from the repository root (scripts/run.sh hub ... calls this after
# installing dependencies and building).
#
# - Without a -dsn option, starts (or reuses) the private MariaDB of scripts/mariadb.sh
#   under var/mariadb and points the hub at it.
# - Without an -admin-password option, the first administrator's password comes from
#   OMBRIX_ADMIN_PASSWORD, or else from var/admin-password, which is generated once
#   (random, mode 0600). The password only matters while no administrator exists; it is
#   never printed. It reaches the hub in OMBRIX_ADMIN_PASSWORD, never as an argument:
#   arguments are visible to every local user in the process list.
set -euo pipefail
cd "$(dirname "$0")/.."

have_opt() {
  local name=$1 a
  shift
  for a in "$@"; do
    case $a in
      "-$name" | "--$name" | "-$name="* | "--$name="*) return 0 ;;
    esac
  done
  return 1
}

args=("$@")

if ! have_opt dsn "$@"; then
  dsn=$(scripts/mariadb.sh start var/mariadb)
  args+=(-dsn "$dsn")
fi

if ! have_opt admin-password "$@"; then
  if [[ -z ${OMBRIX_ADMIN_PASSWORD:-} ]]; then
    pwfile=var/admin-password
    mkdir -p var
    if [[ ! -s $pwfile ]]; then
      pw=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
      (umask 077 && printf '%s\n' "$pw" >"$pwfile.tmp") && mv "$pwfile.tmp" "$pwfile"
      echo "hub: generated a password for the first administrator; it is in $pwfile" >&2
    else
      echo "hub: the first administrator's password is in $pwfile (used only while no administrator exists)" >&2
    fi
    chmod 600 "$pwfile"
    OMBRIX_ADMIN_PASSWORD=$(head -n 1 "$pwfile")
    export OMBRIX_ADMIN_PASSWORD
  fi
fi

exec "${BUILD_DIR:-build}/ombrix" hub "${args[@]}"
