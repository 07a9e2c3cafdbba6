#!/usr/bin/env bash
# Fails when a tracked C++ source differs from clang-format's output. One clang-format
# process reads them all.
set -euo pipefail
clang_format="${1:-clang-format}"
cd "$(dirname "$0")/.."
files=()
while IFS= read -r -d '' f; do
  [ -f "$f" ] && files+=("$f")
done < <(git ls-files -z '*.cpp' '*.hpp' 2>/dev/null)
[ ${#files[@]} -gt 0 ] || { echo "no tracked sources"; exit 0; }
status=0
out="$("$clang_format" --style=file --dry-run --Werror "${files[@]}" 2>&1)" || status=$?
if [ "$status" -ne 0 ]; then
  bad="$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$out" | cut -d: -f1 | sort -u || true)"
  if [ -n "$bad" ]; then
    sed 's/^/not formatted: /' <<<"$bad"
  else
    echo "$out"
  fi
  exit 1
fi
echo "format: ${#files[@]} files formatted"
