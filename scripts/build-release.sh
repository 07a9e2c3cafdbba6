#!/usr/bin/env bash
# Builds the production configuration (tests off, optimised) in build-release/ or
# QUARN_BUILD_DIR. QUARN_WERROR=1 turns warnings into errors, as CI runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build="${QUARN_BUILD_DIR:-build-release}"
flags=()
if [ "${QUARN_WERROR:-0}" = 1 ]; then flags+=(-DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror); fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTING=OFF "${flags[@]}"
cmake --build "$build" -j "$(nproc)"
