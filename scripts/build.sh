#!/usr/bin/env bash
# Configures and builds into build/ (release with debug info), producing build/ombrix.
# Extra arguments go to CMake's configure step (e.g. -DOMBRIX_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}"
