#!/usr/bin/env bash
# Sets up a fresh machine with what the demo needs, builds the library, the
# dtio tool and the example program, imports the sample CSV shipped in
# examples/ into a dataset, shows its header and what set-up finds in it, and
# runs the training-loop example on it.  Files go to the build directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/demo

bash "$root/tools/setup.sh" --demo
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target dtio_cli dtio_demo -j"$(nproc 2>/dev/null || echo 2)" >/dev/null
cd "$build"
export PATH="$build/bin:$PATH"

run() {
  echo "\$ $*"
  "$@"
  echo
}
run dtio import "$root/examples/sample.csv" sample.dio --force \
  --inputs width-weight --label kind --list-column list
run dtio info sample.dio
run dtio stats sample.dio
run dtio_demo sample.dio
