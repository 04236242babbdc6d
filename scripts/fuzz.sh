#!/usr/bin/env bash
# Runs one libFuzzer target for a while over a scratch copy of its committed corpus.
#   scripts/fuzz.sh --list          lists the targets
#   scripts/fuzz.sh TARGET SECONDS  builds build-fuzz (clang) if needed and fuzzes TARGET
# New inputs stay in the scratch copy (printed at the end); crashes land in fuzz-out/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}

if [[ ${1:-} == --list ]]; then
  for f in fuzz/*.cpp; do n=$(basename "$f" .cpp); [[ $n == replay_main ]] || echo "$n"; done
  exit 0
fi
[[ $# -eq 2 ]] || { echo "usage: $0 --list | TARGET SECONDS" >&2; exit 2; }
target=$1 seconds=$2
[[ -f fuzz/$target.cpp ]] || { echo "fuzz: no target $target (see --list)" >&2; exit 2; }

if [[ ! -f $BUILD/build.ninja ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DOMBRIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# Several runs may start at once: one build at a time in the shared build directory.
flock "$BUILD/.fuzz-build.lock" cmake --build "$BUILD" -j2 --target "fuzz_$target" >/dev/null

work=$(mktemp -d "/tmp/fuzz-$target.XXXXXX")
cp -r "fuzz/corpus/$target" "$work/corpus"
mkdir -p fuzz-out
log=fuzz-out/$target.log
status=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
"$BUILD/fuzz/fuzz_$target" "$work/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="fuzz-out/$target-" -print_final_stats=1 >"$log" 2>&1 || status=$?
echo "target:     $target"
echo "seconds:    $seconds"
echo "executions: $(grep -o 'Done [0-9]* runs' "$log" | grep -o '[0-9]*' || echo '? (stopped early)')"
echo "corpus:     $(find "$work/corpus" -type f | wc -l) files in $work/corpus"
echo "exit:       $status (log $log)"
ls fuzz-out/"$target"-* 2>/dev/null | sed 's/^/finding:    /' || true
exit $status
