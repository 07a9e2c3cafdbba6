#!/usr/bin/env bash
# Builds the benchmarks in an optimised build folder and runs them one after another,
# printing each one's figures and ratios. Needs root for the namespaces (the connect and
# the node); the window and the relay run without. Not part of ctest. The node runs the
# program as installed (the desktop client's module beside it, which node mode never
# opens) and gives its resident and proportional memory and the libraries it maps.
#   bench/run.sh [connect|relay|node|window ...]    (all when none is named)
# QUARN_BENCH_DIR (build-bench), QUARN_JOBS (4), QUARN_BENCH_ROUNDS (5) and
# QUARN_BENCH_IDLE_SECONDS (60) change the folder, the build's jobs, the timed rounds and the
# idle span.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${QUARN_BENCH_DIR:-build-bench}"
jobs="${QUARN_JOBS:-4}"
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(connect relay node window)

mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_TESTING=ON -DQUARN_BENCH=ON \
  >"$build/bench-configure.log" 2>&1 || { cat "$build/bench-configure.log" >&2; exit 1; }
targets=()
for b in "${which[@]}"; do
  case "$b" in
    connect | relay | node | window) targets+=("${b}_bench") ;;
    *) echo "bench/run.sh: unknown benchmark $b" >&2; exit 2 ;;
  esac
done
cmake --build "$build" -j"$jobs" --target "${targets[@]}" >"$build/bench-build.log" 2>&1 ||
  { tail -40 "$build/bench-build.log" >&2; exit 1; }

echo "$(date -u +%FT%TZ) on $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
for b in "${which[@]}"; do
  echo "== $b"
  # The harness's own chatter goes to a log; the figures come through.
  if ! NO_PROXY='*' no_proxy='*' "$build/bench/${b}_bench" 2>"$build/$b.err" |
      grep -E 'ms|MB|%|ratio|datagrams|steps|skipped'; then
    echo "$b: failed, see $build/$b.err" >&2
    status=1
  fi
done
exit $status
