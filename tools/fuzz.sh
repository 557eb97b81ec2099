#!/usr/bin/env bash
# Builds the dataset fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for SECONDS (default 120) from the
# seed corpus and the kept findings, in JOBS processes (default 1).
#   bash tools/fuzz.sh [SECONDS] [JOBS]
# Inputs that crash, leak or time out are written to build/fuzz/findings/ and
# the run fails; keep each one under tests/fuzz/regressions/ once it is fixed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/fuzz
seconds=${1:-120}
jobs=${2:-1}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQORV_FUZZ=ON -DQORV_BUILD_TESTS=ON >/dev/null || exit 1
cmake --build "$build" --target dtio_fuzz -j"$(nproc 2>/dev/null || echo 2)" >/dev/null || exit 1

# The fuzzer adds what it finds to a working corpus in the build tree, never
# to the repository's.
mkdir -p "$build/corpus" "$build/findings"
args=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix="$build/findings/")
if ((jobs > 1)); then
  args+=(-fork="$jobs" -ignore_crashes=0)
fi
"$build/bin/dtio_fuzz" "${args[@]}" "$build/corpus" \
  "$root/tests/fuzz/corpus" "$root/tests/fuzz/regressions"
