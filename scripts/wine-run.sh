#!/usr/bin/env bash
# Runs a Windows executable under Wine (Debian's wine64) for the release checks, in a Wine
# prefix of its own (default build-release/wine, made on first use; WINEPREFIX overrides it).
# Exits 125 without running anything when the machine has no Wine.
#
# Usage: scripts/wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
wine=""
for candidate in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$candidate" >/dev/null; then
    wine=$(command -v "$candidate")
    break
  fi
done
[[ -n $wine ]] || exit 125

export WINEPREFIX=${WINEPREFIX:-$root/build-release/wine}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer prompts: console programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
mkdir -p "$WINEPREFIX"
exec "$wine" "$@"
