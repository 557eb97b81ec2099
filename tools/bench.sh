#!/usr/bin/env bash
# Builds the Release tree with the benchmark and runs it; arguments go to
# dtio_bench (see bench/main.cpp: --data, --records, --small, --rounds, --only).
# With --python first, builds the Python extension module in a Release tree of
# its own and runs bench/python_bench.py with Debian's interpreter; the other
# arguments go to it (--records, --runs, --only, ...; see its --help).  With
# --python-workers first, the same for bench/python_worker_bench.py (the
# DataLoader's worker processes).  With --python-cold first, the same for
# bench/python_cold_bench.py (batches of a file the page cache does not hold,
# against the device; needs root for its memory cgroup), with the
# dtio_random_reads program it measures the device by.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/release

bash "$root/tools/setup.sh"
if [ "${1:-}" = "--python" ] || [ "${1:-}" = "--python-workers" ] || [ "${1:-}" = "--python-cold" ]; then
  script=python_bench.py
  targets=(qorv_dtio_python)
  bench=OFF
  if [ "$1" = "--python-workers" ]; then script=python_worker_bench.py; fi
  if [ "$1" = "--python-cold" ]; then script=python_cold_bench.py targets+=(dtio_random_reads) bench=ON; fi
  shift
  build=${QORV_BUILD_DIR:-$root/build}/python-bench
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_PYTHON=ON -DQORV_BUILD_BENCH=$bench \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j6 >/dev/null
  PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/bench/$script" "$@"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target dtio_bench -j6 >/dev/null
exec "$build/bin/dtio_bench" "$@"
