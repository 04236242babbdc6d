#!/usr/bin/env bash
# GCC 12 miscompiles a co_await that sits in the condition of an if/while or in a
# ?:, && or || expression when the awaited operation really suspends: the coroutine is
# later resumed at a dead suspension point (SIGILL or a hang). Await into a local first:
#     const bool ok = co_await op();  if (!ok) ...
# This check keeps the form out of the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern='(^|[^a-zA-Z_])(if|while) *\([^)]*co_await|\? *co_await|&& *!? *co_await|\|\| *!? *co_await'
if hits=$(grep -rnE "$pattern" src tests --include='*.cpp' --include='*.hpp' | grep -vE '^\S+:\s*//'); then
  echo "co_await inside a condition (GCC 12 miscompiles it):" >&2
  echo "$hits" >&2
  exit 1
fi
echo "coroutine forms: ok"
