#!/usr/bin/env bash
# Installs what is needed, configures a fresh build folder, builds and runs every test.
# QUARN_BUILD_DIR chooses the folder (default build-test); QUARN_SANITIZE=address|thread
# makes a sanitizer build (its tests read the suppression files tests/lsan.supp and
# tests/tsan.supp); QUARN_WERROR=1 turns warnings into errors; QUARN_BUILD_JOBS sets the
# build's parallel jobs (default: every core); QUARN_BUILD_TARGETS builds only those targets
# (the tests then chosen must need no other); extra arguments go to ctest (e.g. -L core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${QUARN_BUILD_DIR:-build-test}"
rm -rf "$build"
flags=()
if [ "${QUARN_WERROR:-0}" = 1 ]; then flags+=(-DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror); fi
cmake -S . -B "$build" -G Ninja -DQUARN_TESTING=ON -DQUARN_SANITIZE="${QUARN_SANITIZE:-}" "${flags[@]}"
targets=()
for t in ${QUARN_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j "${QUARN_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
if [ -n "${QUARN_SANITIZE:-}" ]; then
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
fi
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
