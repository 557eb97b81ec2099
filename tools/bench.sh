#!/usr/bin/env bash
# Builds the Release tree with the benchmark and runs it; arguments go to
# dtio_bench (see bench/main.cpp: --data, --records, --small, --rounds, --only).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/release

bash "$root/tools/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target dtio_bench -j6 >/dev/null
exec "$build/bin/dtio_bench" "$@"
