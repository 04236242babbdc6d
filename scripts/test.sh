#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Exits non-zero on any failure.
#   --sanitize   build into build-asan/ with AddressSanitizer and UBSan and run the C++ tests there
#   --tsan       build the router's and HTTP layer's tests into build-tsan/ with ThreadSanitizer
#                and run them there (relay, store, service, fault, admin, HTTP client)
#   --release    build the release files with scripts/release.sh into build-release/dist and
#                run tests/release (the tarball in an empty root, install.sh from a loopback
#                hub, the arm64 tarball under qemu where the cross toolchain is installed, the
#                Windows zip under Wine where MinGW-w64 is installed)
# Sanitizer reports of every process (tests and the routers and hubs they start) go to
# <build dir>/sanitizer-reports/; any report there fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

sanitize=0
tsan=0
release=0
for a in "$@"; do
  case $a in
    --sanitize) sanitize=1 ;;
    --tsan) tsan=1 ;;
    --release) release=1 ;;
    *) echo "usage: scripts/test.sh [--sanitize | --tsan | --release]" >&2; exit 2 ;;
  esac
done
if ((sanitize + tsan + release > 1)); then
  echo "usage: scripts/test.sh [--sanitize | --tsan | --release]" >&2
  exit 2
fi

# Step marks: .ci/run reads the last one of a run it had to cut, to say where the run was
# and whether any test had run by then. A "test" step is one that runs tests.
step() { # setup|test, what
  printf '== tests: %s step: %s\n' "$1" "$2" >&2
}

step setup "dependencies (scripts/deps.sh)"
scripts/deps.sh

if ((release)); then
  # The release builds are big and the machine is shared: they run at low priority. The
  # static libraries built from source stay cached outside the clone (scripts/release-libs.sh),
  # keyed by their pinned versions, so a fresh clone reuses them.
  dist=$ROOT/build-release/dist
  rm -rf "$dist"
  status=0
  release_tests() { # extra node --test arguments
    OMBRIX_RELEASE_DIR=$dist node --test --test-concurrency=1 --test-timeout=600000 "$@" tests/release/release.test.mjs
  }
  built=()
  rc=0
  step setup "amd64 release build"
  nice -n 10 scripts/release.sh --out "$dist" --notes "release test" || rc=$?
  if ((rc == 0)); then
    built+=(linux-amd64)
    step test "amd64 release tests"
    release_tests || status=1
  elif ((rc == 3)); then
    echo "tests: amd64 release skipped: the pinned library sources are not on this machine's mirror" >&2
  else
    echo "tests: the amd64 release did not build" >&2
    status=1
  fi
  # arm64 is cross-built against its -dev packages unpacked into build-release/arm64-sysroot
  # and run under qemu-user-static; the test says so when qemu is missing.
  if command -v aarch64-linux-gnu-g++ >/dev/null; then
    rc=0
    step setup "arm64 release build"
    nice -n 10 scripts/release.sh --arch arm64 --out "$dist" --notes "release test" || rc=$?
    if ((rc == 0)); then
      built+=(linux-arm64)
      step test "arm64 release tests"
      release_tests --test-name-pattern=arm64 || status=1
    elif ((rc == 3)); then
      echo "tests: arm64 release skipped: the pinned library sources are not on this machine's mirror" >&2
    else
      echo "tests: the arm64 release did not build" >&2
      status=1
    fi
  else
    echo "tests: arm64 release skipped: the aarch64-linux-gnu cross toolchain is not installed (scripts/deps.sh)" >&2
  fi
  # Windows is cross-built with MinGW-w64 and run under Wine; the test says so when Wine is
  # missing.
  if command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
    rc=0
    step setup "windows release build"
    nice -n 10 scripts/release.sh --os windows --out "$dist" --notes "release test" || rc=$?
    if ((rc == 0)); then
      built+=(windows-amd64)
      step test "windows release tests"
      release_tests --test-name-pattern=Windows || status=1
    elif ((rc == 3)); then
      echo "tests: windows release skipped: the pinned library sources are not on this machine's mirror" >&2
    else
      echo "tests: the windows release did not build" >&2
      status=1
    fi
  else
    echo "tests: windows release skipped: the MinGW-w64 cross compiler is not installed (scripts/deps.sh)" >&2
  fi
  # Once more with every file in the one manifest: the hub serves them all and install.sh
  # still picks, checks and refuses the right ones.
  if ((${#built[@]} > 1)); then
    step test "install.sh over every release file"
    OMBRIX_RELEASE_EXPECT="${built[*]}" release_tests --test-name-pattern='install.sh' || status=1
  fi
  if ((status)); then echo "tests: FAILED" >&2; else echo "tests: all passed" >&2; fi
  exit $status
fi

ctest_args=()
if ((sanitize)); then
  export BUILD_DIR=build-asan
  step setup "build into build-asan/"
  scripts/build.sh -DOMBRIX_SANITIZE=ON
elif ((tsan)); then
  export BUILD_DIR=build-tsan
  step setup "build into build-tsan/"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TSAN=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target ombrix integration_router unit_router unit_net
  # Every test of the executables just built (relay, store, service, fault, admin, sync and
  # the HTTP client); the others were not built here.
  ctest_args=(-E '_NOT_BUILT$|^fuzz_|^coroutine_forms$')
else
  export BUILD_DIR=build
  step setup "build into build/"
  scripts/build.sh
fi

reports=$ROOT/$BUILD_DIR/sanitizer-reports
if ((sanitize || tsan)); then
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize/lsan.supp"
  export TSAN_OPTIONS="log_path=$reports/tsan:suppressions=$ROOT/scripts/sanitize/tsan.supp:second_deadlock_stack=1:history_size=4"
fi

status=0

# A throw-away MariaDB for the hub's integration tests, stopped on exit.
if ((!tsan)) && [[ -x scripts/mariadb.sh ]]; then
  export OMBRIX_MARIADB_DIR
  step setup "MariaDB for the hub tests"
  OMBRIX_MARIADB_DIR=$(mktemp -d /tmp/ombrix-mariadb.XXXXXX)
  trap 'scripts/mariadb.sh stop "$OMBRIX_MARIADB_DIR" >/dev/null 2>&1 || true; rm -rf "$OMBRIX_MARIADB_DIR"' EXIT
  OMBRIX_TEST_DSN=$(scripts/mariadb.sh start "$OMBRIX_MARIADB_DIR")
  export OMBRIX_TEST_DSN
fi

# OMBRIX_CTEST_REPEAT (e.g. until-pass:2, repeat-until-fail:20) reruns tests, for a person
# chasing a flaky test by hand; CI never sets it, since a retry turns a race into a pass.
if [[ -n ${OMBRIX_CTEST_REPEAT:-} ]]; then ctest_args+=(--repeat "$OMBRIX_CTEST_REPEAT"); fi
step test "ctest in $BUILD_DIR/"
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${JOBS:-2}" --timeout 600 "${ctest_args[@]}") || status=1

if ((sanitize || tsan)) && compgen -G "$reports/*" >/dev/null; then
  for f in "$reports"/*; do
    echo "== sanitizer report $f" >&2
    cat "$f" >&2
  done
  status=1
fi

if ((!sanitize && !tsan)) && [[ -f tests/e2e/package.json ]]; then
  step test "end-to-end tests (tests/e2e)"
  (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error && OMBRIX_BINARY="$ROOT/build/ombrix" npm test) || status=1
fi

if ((!sanitize && !tsan)) && [[ -f tests/browser/package.json ]]; then
  step test "browser tests (tests/browser)"
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error && OMBRIX_BINARY="$ROOT/build/ombrix" npm test) || status=1
fi

if ((status)); then
  echo "tests: FAILED" >&2
else
  echo "tests: all passed" >&2
fi
exit $status
