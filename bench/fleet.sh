#!/usr/bin/env bash
# Routing through a fleet of simulated free tiers with every fault kind; see bench/fleet.mjs.
# Installs the end-to-end test packages from their lockfile when they are missing; builds
# nothing (run scripts/build.sh first). Everything listens on 127.0.0.1 and is stopped on exit.
#   bench/fleet.sh [seconds (default 150)] [sessions (default 120)] [pace ms (default 500)]
set -euo pipefail
cd "$(dirname "$0")/.."
export OMBRIX_BINARY=${OMBRIX_BINARY:-$PWD/build/ombrix}
[[ -x $OMBRIX_BINARY ]] || { echo "no router at $OMBRIX_BINARY: run scripts/build.sh first" >&2; exit 1; }
[[ -d tests/e2e/node_modules ]] || (cd tests/e2e && npm ci --no-audit --no-fund >/dev/null)
exec node bench/fleet.mjs "$@"
