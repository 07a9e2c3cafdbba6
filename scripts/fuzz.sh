#!/usr/bin/env bash
# Builds the libFuzzer targets (every src/<pkg>/<stem>_fuzz.cpp, target fuzz_<stem>) with
# clang 16 in <build>/fuzz and runs each for a bounded time over a copy of its seed corpus
# src/<pkg>/<stem>_corpus/. Fails on any crash, leak, timeout or sanitizer report; exits 77
# (a skip for ctest) when clang 16 or libFuzzer is missing.
#
#   scripts/fuzz.sh [build-dir] [fuzz_<stem> ...]     (default build-dir: build-fuzz)
#
# A target's src/<pkg>/<stem>.options ("max_len = N" under [libfuzzer]) sets its largest
# input, as large as its caller accepts.
#
# QUARN_FUZZ_SECONDS: seconds per target (default 20). QUARN_FUZZ_JOBS: build jobs and targets
# run at once (default nproc). Longer runs by hand, e.g. QUARN_FUZZ_SECONDS=3600 scripts/fuzz.sh build fuzz_store_fuzz;
# new inputs stay in <build>/fuzz/run/<stem>/corpus, crashes in <build>/fuzz/artifacts.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-fuzz}"
[ $# -gt 0 ] && shift
seconds="${QUARN_FUZZ_SECONDS:-20}"
jobs="${QUARN_FUZZ_JOBS:-$(nproc)}"
cc="${QUARN_FUZZ_CC:-clang-16}"
cxx="${QUARN_FUZZ_CXX:-clang++-16}"
# One input taking longer than this is reported as a hang.
input_timeout=25

# Targets left out of the run, with the reason. Keep each entry to a known, reported fault.
declare -A excluded=(
)

skip() {
  echo "fuzz: skipped: $*"
  exit 77
}

# clang 16 with its libFuzzer and sanitizer runtimes must build and run a trivial target.
command -v "$cxx" >/dev/null || skip "$cxx not found"
command -v "$cc" >/dev/null || skip "$cc not found"
command -v ninja >/dev/null || skip "ninja not found"
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cpp" <<'EOF'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
EOF
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
  >"$probe/log" 2>&1 || ! "$probe/probe" -runs=1 >>"$probe/log" 2>&1; then
  cat "$probe/log"
  skip "$cxx cannot build libFuzzer targets (libclang-rt-16-dev missing?)"
fi

# The targets, found from their sources so that new ones are picked up.
declare -A corpus_of=()
declare -A options_of=()
targets=()
for src in "$root"/src/*/*_fuzz.cpp; do
  [ -f "$src" ] || continue
  [ -f "$(dirname "$src")/CMakeLists.txt" ] || continue
  stem="$(basename "$src" .cpp)"
  corpus_of["fuzz_$stem"]="$(dirname "$src")/${stem}_corpus"
  options_of["fuzz_$stem"]="$(dirname "$src")/${stem}.options"
  targets+=("fuzz_$stem")
done
if [ $# -gt 0 ]; then
  for t in "$@"; do
    [ -n "${corpus_of[$t]:-}" ] || { echo "fuzz: no such target: $t" >&2; exit 2; }
  done
  targets=("$@")
fi
run=()
for t in "${targets[@]}"; do
  if [ -n "${excluded[$t]:-}" ]; then
    echo "fuzz: $t left out: ${excluded[$t]}"
  else
    run+=("$t")
  fi
done
[ ${#run[@]} -gt 0 ] || { echo "fuzz: no targets"; exit 0; }

mkdir -p "$build"
fuzz_dir="$(cd "$build" && pwd)/fuzz"

# A build folder made with another compiler cannot be reconfigured in place.
if [ -f "$fuzz_dir/CMakeCache.txt" ] &&
  ! grep -qx "CMAKE_CXX_COMPILER:FILEPATH=$(command -v "$cxx")" "$fuzz_dir/CMakeCache.txt"; then
  rm -rf "$fuzz_dir"
fi
cmake -S "$root" -B "$fuzz_dir" -G Ninja \
  -DCMAKE_C_COMPILER="$(command -v "$cc")" -DCMAKE_CXX_COMPILER="$(command -v "$cxx")" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DQUARN_FUZZ=ON -DQUARN_TESTING=OFF -DQUARN_BENCH=OFF -DQUARN_SANITIZE= >"$fuzz_dir.configure.log" 2>&1 ||
  { cat "$fuzz_dir.configure.log"; echo "fuzz: configure failed"; exit 1; }

known="$(ninja -C "$fuzz_dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$/\1/p')"
failed=()
build_list=()
for t in "${run[@]}"; do
  if grep -qx "$t" <<<"$known"; then
    build_list+=("$t")
  else
    echo "fuzz: $t: no such build target (its package does not make fuzz targets?)"
    failed+=("$t")
  fi
done

# Only the fuzz targets and the libraries they link; keep going past a broken one.
if [ ${#build_list[@]} -gt 0 ]; then
  cmake --build "$fuzz_dir" -j "$jobs" --target "${build_list[@]}" -- -k 0 || true
fi

# Symbolized stacks in the reports.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16 || true)" \
  "$(command -v llvm-symbolizer || true)"; do
  if [ -n "$s" ] && [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH="$s" UBSAN_SYMBOLIZER_PATH="$s"
    break
  fi
done

artifacts="$fuzz_dir/artifacts"
mkdir -p "$artifacts"
# One target's run; what it says goes to <work>/report, and <work>/failed marks a failure.
run_target() {
  local t="$1" bin="$2" stem="${1#fuzz_}"
  local work="$fuzz_dir/run/$stem"
  local report="$fuzz_dir/run/$stem.report"
  : >"$report"
  rm -f "$fuzz_dir/run/$stem.failed"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  local seeds="${corpus_of[$t]}"
  if [ -d "$seeds" ]; then
    cp -R "$seeds"/. "$work/corpus/"
  else
    echo "fuzz: $t: no seed corpus at ${seeds#"$root"/}" >>"$report"
  fi
  rm -f "$artifacts/$stem-"*
  local flags=()
  local opts="${options_of[$t]}"
  if [ -f "$opts" ]; then
    local max_len
    max_len="$(sed -n 's/^max_len *= *\([0-9][0-9]*\) *$/\1/p' "$opts" | head -n 1)"
    [ -n "$max_len" ] && flags+=("-max_len=$max_len")
  fi
  echo "fuzz: $t for ${seconds}s over $(find "$work/corpus" -type f | wc -l) seeds ${flags[*]}" >>"$report"
  local rc=0
  (cd "$work" &&
    ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
      UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}" \
      "$bin" -max_total_time="$seconds" -timeout="$input_timeout" -print_final_stats=1 "${flags[@]}" \
      -artifact_prefix="$artifacts/$stem-" "$work/corpus" >"$work/log" 2>&1) || rc=$?
  # A report the sanitizer chose to recover from still counts.
  if [ $rc -ne 0 ] || grep -qE 'runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer' "$work/log"; then
    {
      tail -n 60 "$work/log"
      for a in "$artifacts/$stem-"*; do
        [ -f "$a" ] || continue
        echo "fuzz: $t: input $a (base64): $(head -c 4096 "$a" | base64 -w0)"
      done
      echo "fuzz: $t: FAILED (exit $rc), log $work/log"
    } >>"$report"
    : >"$fuzz_dir/run/$stem.failed"
  else
    echo "fuzz: $t: ok, $(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log") runs," \
      "$(find "$work/corpus" -type f | wc -l) inputs in the corpus" >>"$report"
  fi
}

# The targets run side by side, at most $jobs at once; each one's time stays $seconds.
mkdir -p "$fuzz_dir/run"
ran=()
running=0
for t in "${build_list[@]}"; do
  bin="$(find "$fuzz_dir/src" -maxdepth 2 -type f -name "$t" -perm -u+x | head -n 1)"
  if [ -z "$bin" ]; then
    echo "fuzz: $t: did not build"
    failed+=("$t")
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$t" "$bin" &
  running=$((running + 1))
  ran+=("$t")
done
wait || true
for t in "${ran[@]}"; do
  cat "$fuzz_dir/run/${t#fuzz_}.report"
  [ -e "$fuzz_dir/run/${t#fuzz_}.failed" ] && failed+=("$t")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#build_list[@]} targets passed"
