#!/usr/bin/env bash
# The lint checks of `make lint` and `make test`, side by side: the C++ sources
# must read as clang-format writes them (.clang-format), and the frontend must
# pass ESLint and the TypeScript compiler. Prints only what fails; the exit
# code is that of the first check that failed.
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

git ls-files -z '*.cpp' '*.hpp' | xargs -0 -P "$(nproc)" -n 40 clang-format --dry-run --Werror &
cpp=$!
(cd frontend && npm run --silent lint) &
eslint=$!
(cd frontend && npm run --silent typecheck)
types=$?
wait "$cpp"
cpp=$?
wait "$eslint"
eslint=$?

for status in "$cpp" "$eslint" "$types"; do
  [ "$status" -eq 0 ] || exit "$status"
done
