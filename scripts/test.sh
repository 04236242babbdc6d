#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Exits non-zero on any failure.
#   --sanitize   build into build-asan/ with AddressSanitizer and UBSan and run the C++ tests there
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

sanitize=0
for a in "$@"; do
  case $a in
    --sanitize) sanitize=1 ;;
  esac
done

scripts/deps.sh

if ((sanitize)); then
  export BUILD_DIR=build-asan
  scripts/build.sh -DOMBRIX_SANITIZE=ON
else
  export BUILD_DIR=build
  scripts/build.sh
fi

status=0

# A throw-away MariaDB for the hub's integration tests, stopped on exit.
if [[ -x scripts/mariadb.sh ]]; then
  export OMBRIX_MARIADB_DIR
  OMBRIX_MARIADB_DIR=$(mktemp -d /tmp/ombrix-mariadb.XXXXXX)
  trap 'scripts/mariadb.sh stop "$OMBRIX_MARIADB_DIR" >/dev/null 2>&1 || true; rm -rf "$OMBRIX_MARIADB_DIR"' EXIT
  OMBRIX_TEST_DSN=$(scripts/mariadb.sh start "$OMBRIX_MARIADB_DIR")
  export OMBRIX_TEST_DSN
fi

(cd "$BUILD_DIR" && ctest --output-on-failure -j "${JOBS:-2}" --timeout 600) || status=1

if ((!sanitize)) && [[ -f tests/e2e/package.json ]]; then
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error && OMBRIX_BINARY="$ROOT/build/ombrix" npm test) || status=1
fi

if ((!sanitize)) && [[ -f tests/browser/package.json ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error && OMBRIX_BINARY="$ROOT/build/ombrix" npm test) || status=1
fi

if ((status)); then
  echo "tests: FAILED" >&2
else
  echo "tests: all passed" >&2
fi
exit $status
