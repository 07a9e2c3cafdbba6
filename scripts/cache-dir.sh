#!/usr/bin/env bash
# Prints the project's cache folder on this machine (made when missing): QUARN_CACHE_DIR,
# else /var/cache/quarn-test where it can be written, else ~/.cache/quarn-test. What the
# tests keep between runs and between checkouts lives there: the install test's minimal
# Debian root and apt's downloads, clang-tidy's clean results.
set -euo pipefail
dir="${QUARN_CACHE_DIR:-}"
if [ -z "$dir" ]; then
  dir=/var/cache/quarn-test
  if ! mkdir -p "$dir" 2>/dev/null || [ ! -w "$dir" ]; then
    dir="${XDG_CACHE_HOME:-$HOME/.cache}/quarn-test"
  fi
fi
mkdir -p "$dir"
realpath "$dir"
