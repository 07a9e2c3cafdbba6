#!/usr/bin/env bash
# Fails when a tracked C++ source differs from clang-format's output.
set -euo pipefail
clang_format="${1:-clang-format}"
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' 2>/dev/null)
[ ${#files[@]} -gt 0 ] || { echo "no tracked sources"; exit 0; }
bad=0
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! diff -q <("$clang_format" --style=file "$f") "$f" >/dev/null; then
    echo "not formatted: $f"
    bad=1
  fi
done
exit $bad
