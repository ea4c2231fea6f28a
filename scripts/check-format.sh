#!/usr/bin/env bash
# Checks that every tracked C and C++ source file is formatted as .clang-format says; lists the
# files that are not. `FIX=1` formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${FIX:-0}" = 1 ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run "$f" 2>&1 | grep -q 'warning:' && bad+=("$f")
done
if ((${#bad[@]})); then
  printf 'check-format: not formatted as .clang-format says (FIX=1 bash scripts/check-format.sh):\n' >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
