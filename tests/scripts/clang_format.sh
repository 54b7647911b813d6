#!/usr/bin/env bash
# Every tracked C and C++ source, the generated ones included, is laid out
# as the repository's .clang-format says.
set -euo pipefail
src=$2
command -v clang-format >/dev/null || { echo "clang-format not installed"; exit 77; }
cd "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
else
  mapfile -t files < <(find Core Drivers sim tests benchmarks tools \
    -name '*.c' -o -name '*.cpp' -o -name '*.h')
fi
[ "${#files[@]}" -gt 0 ] || { echo "FAIL: no sources found"; exit 1; }
clang-format --dry-run --Werror "${files[@]}"
echo "${#files[@]} sources formatted"
