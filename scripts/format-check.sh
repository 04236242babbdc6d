#!/usr/bin/env bash
# Checks that every C++ file in the repository is formatted as .clang-format says. Prints the
# files that differ (with their diffs when given --diff) and exits 1 when there are any.
#   CLANG_FORMAT   the formatter to run (default: clang-format)
# To format a file in place: clang-format -i <file>.
set -euo pipefail
cd "$(dirname "$0")/.."

show_diff=0
for a in "$@"; do
  case $a in
    --diff) show_diff=1 ;;
    *) echo "usage: scripts/format-check.sh [--diff]" >&2; exit 2 ;;
  esac
done

formatter=${CLANG_FORMAT:-clang-format}
if ! command -v "$formatter" >/dev/null 2>&1; then
  echo "format-check: $formatter not found (scripts/deps.sh installs it)" >&2
  exit 2
fi

# Tracked files only: build trees and scratch files are not the project's.
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')

differ=()
for f in "${files[@]}"; do
  [[ -f $f ]] || continue
  if ! "$formatter" --style=file "$f" | cmp -s - "$f"; then
    differ+=("$f")
    if ((show_diff)); then
      "$formatter" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
    fi
  fi
done

if ((${#differ[@]})); then
  echo "format-check: ${#differ[@]} of ${#files[@]} C++ files are not formatted ($("$formatter" --version)):" >&2
  printf '  %s\n' "${differ[@]}" >&2
  echo "format-check: run clang-format -i on them, or scripts/format-check.sh --diff to see the changes" >&2
  exit 1
fi
echo "format-check: all ${#files[@]} C++ files formatted" >&2
