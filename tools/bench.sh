#!/usr/bin/env bash
# Builds the Release tree with the benchmark and runs it; arguments go to
# dtio_bench (see bench/main.cpp: --data, --records, --small, --rounds, --only).
# With --python first, builds the Python extension module in a Release tree of
# its own and runs bench/python_bench.py with Debian's interpreter; the other
# arguments go to it (--records, --runs, --only, ...; see its --help).  With
# --python-workers first, the same for bench/python_worker_bench.py (the
# DataLoader's worker processes); with --python-write, bench/python_write_bench.py
# (writing datasets and sets; the tool is built too and passed as --tool); with
# --python-remote, bench/remote_bench.py (a set at a URL served by nginx); with
# --python-cold, bench/python_cold_bench.py (batches of a file the page cache
# does not hold, against the device; needs root for its memory cgroup), with the
# dtio_random_reads program it measures the device by.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/release

bash "$root/tools/setup.sh"
case "${1:-}" in
  --python | --python-workers | --python-write | --python-remote | --python-cold)
    script=python_bench.py
    extra=()
    targets=(qorv_dtio_python)
    bench=OFF
    build=${QORV_BUILD_DIR:-$root/build}/python-bench
    if [ "$1" = "--python-workers" ]; then script=python_worker_bench.py; fi
    if [ "$1" = "--python-remote" ]; then script=remote_bench.py; fi
    if [ "$1" = "--python-cold" ]; then
      script=python_cold_bench.py
      targets+=(dtio_random_reads)
      bench=ON
    fi
    if [ "$1" = "--python-write" ]; then
      script=python_write_bench.py
      targets+=(dtio_cli)
      extra=(--tool "$build/bin/dtio")
    fi
    shift
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_PYTHON=ON -DQORV_BUILD_BENCH=$bench \
      -DPython3_EXECUTABLE=/usr/bin/python3 -DQORV_BUILD_TESTS=OFF -DQORV_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" --target "${targets[@]}" -j6 >/dev/null
    PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/bench/$script" "${extra[@]}" "$@"
    ;;
esac
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target dtio_bench -j6 >/dev/null
exec "$build/bin/dtio_bench" "$@"
