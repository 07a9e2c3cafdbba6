#!/usr/bin/env bash
# Installs what is needed, configures a fresh build folder, builds and runs every test.
# QUARN_BUILD_DIR chooses the folder (default build-test); QUARN_SANITIZE=address|thread
# makes a sanitizer build; QUARN_WERROR=1 turns warnings into errors; extra arguments go
# to ctest (e.g. -L core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${QUARN_BUILD_DIR:-build-test}"
rm -rf "$build"
flags=()
if [ "${QUARN_WERROR:-0}" = 1 ]; then flags+=(-DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror); fi
cmake -S . -B "$build" -G Ninja -DQUARN_TESTING=ON -DQUARN_SANITIZE="${QUARN_SANITIZE:-}" "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
