#!/bin/sh
# Starts the Ombrix router with the hub this script came from ({{HUB_URL}}) and that hub's
# catalog public key, so the router accepts only catalogs signed by this hub. Keep it next
# to the ombrix executable, or install with
#   curl -fsSL {{HUB_URL}}/downloads/install.sh | sh
# which writes its own copy. Extra arguments go to the router, for example:
#   sh start-router.sh -addr :8302 -open=false
set -eu

HUB_URL='{{HUB_URL}}'
PUBKEY='{{PUBKEY}}'

here=$(cd "$(dirname "$0")" && pwd)
home_dir=${OMBRIX_HOME:-${HOME:-.}/.ombrix}
if [ -x "$here/ombrix" ]; then
    cd "$here"
elif [ -x "$home_dir/ombrix" ]; then
    cd "$home_dir"
else
    printf 'ombrix: no ombrix executable next to this script or in %s\n' "$home_dir" >&2
    printf 'ombrix: install it with: curl -fsSL %s/downloads/install.sh | sh\n' "$HUB_URL" >&2
    exit 1
fi
if [ -n "$PUBKEY" ]; then set -- -pubkey "$PUBKEY" "$@"; fi
exec ./ombrix router -hub "$HUB_URL" "$@"
