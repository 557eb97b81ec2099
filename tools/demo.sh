#!/usr/bin/env bash
# Sets up a fresh machine, builds the library and runs the example program on
# a sample dataset in the build directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/release

bash "$root/tools/setup.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target dtio_demo -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
cd "$build"
"$build/bin/dtio_demo" sample.dio
