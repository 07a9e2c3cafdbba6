#!/usr/bin/env bash
# Installs what is needed, configures a fresh build folder, builds and runs every test.
# QUARN_BUILD_DIR chooses the folder (default build-test); QUARN_SANITIZE=address|thread
# makes a sanitizer build; extra arguments go to ctest (e.g. -L core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${QUARN_BUILD_DIR:-build-test}"
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DQUARN_TESTING=ON -DQUARN_SANITIZE="${QUARN_SANITIZE:-}"
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
