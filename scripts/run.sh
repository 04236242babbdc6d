#!/usr/bin/env bash
# Installs dependencies, builds, and runs a role from the repository root so that web/
# and deploy/ resolve. Usage: scripts/run.sh router [options...] | scripts/run.sh hub [options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
role=${1:-router}
shift || true
if [[ $role == hub && -x scripts/hub-run.sh ]]; then
  exec scripts/hub-run.sh "$@"
fi
exec build/ombrix "$role" "$@"
