#!/usr/bin/env bash
# Installs what is needed, builds what changed in the build folder and runs the tests.
#
#   scripts/test.sh [--fresh] [--fast | --build-only] [ctest arguments...]
#
# The folder is kept between runs, so a second run rebuilds only what changed; --fresh (or
# QUARN_FRESH=1) deletes it first. --fast runs the checks to run after each change: the unit
# programs (label unit), the window tests (gui), layout, format and torn. Without ctest
# arguments every test runs but those of label box (by hand only); with them, only what they
# choose (e.g. -L core, -R '^vpn$').
#
# QUARN_BUILD_DIR chooses the folder (default build-test); QUARN_UNITY_TESTS=ON compiles the
# test programs several files to a unit (a whole build costs less, a one-file change more:
# CI sets it); QUARN_SANITIZE=address|thread
# makes a sanitizer build (its tests read the suppression files tests/lsan.supp and
# tests/tsan.supp); QUARN_WERROR=1 turns warnings into errors; QUARN_BUILD_JOBS sets the
# build's parallel jobs (default: every core); QUARN_BUILD_TARGETS builds only those targets
# (the tests then chosen must need no other); --build-only stops after the build. A folder configured with other settings is
# configured again in place, which rebuilds what the change touches.
set -euo pipefail
cd "$(dirname "$0")/.."
fresh="${QUARN_FRESH:-0}"
fast=0
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --fresh) fresh=1 ;;
    --fast) fast=1 ;;
    --build-only) build_only=1 ;;
    *) break ;;
  esac
  shift
done
bash scripts/install-deps.sh
# The compiler cache keys on paths relative to the checkout, so every clone shares it.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Its depend mode keys on the compiler's own list of headers read (-MD) instead of running
# the preprocessor once more for every miss: a cold build costs a tenth less.
export CCACHE_DEPEND="${CCACHE_DEPEND:-1}"
build="${QUARN_BUILD_DIR:-build-test}"
if [ "$fresh" = 1 ]; then rm -rf "$build"; fi
mkdir -p "$build"
werror=""
if [ "${QUARN_WERROR:-0}" = 1 ]; then werror=-Werror; fi
cmake -S . -B "$build" -G Ninja -DQUARN_TESTING=ON -DQUARN_SANITIZE="${QUARN_SANITIZE:-}" \
  -DQUARN_UNITY_TESTS="${QUARN_UNITY_TESTS:-OFF}" \
  -DCMAKE_CXX_FLAGS="$werror" -DCMAKE_C_FLAGS="$werror" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
targets=()
for t in ${QUARN_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
# The fast checks need only their own programs built.
if [ "$fast" = 1 ] && [ ${#targets[@]} -eq 0 ]; then targets=(--target fast_checks); fi
cmake --build "$build" -j "${QUARN_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
[ "$build_only" = 0 ] || exit 0
if [ -n "${QUARN_SANITIZE:-}" ]; then
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
args=("$@")
if [ "$fast" = 1 ]; then
  args=(-L '^(unit|gui|layout|format|torn)$' "${args[@]}")
elif [ ${#args[@]} -eq 0 ]; then
  args=(-LE '^box$')
fi
# A fresh folder starts from the tests' measured times (tests/cost-data.txt, as CTest writes
# them), so the long ones start first; CTest keeps its own from then on. A test not listed
# there goes by its COST.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -f "$costs" ] && [ -f tests/cost-data.txt ]; then
  mkdir -p "$(dirname "$costs")"
  cp tests/cost-data.txt "$costs"
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" "${args[@]}"
