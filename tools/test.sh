#!/usr/bin/env bash
# Builds and runs every suite: Linux (Release), Linux under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the mingw-w64 Windows build under wine;
# then consumes the installed Linux package and the Windows zip.
# Exits nonzero when any suite fails to build or any test fails.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

bash "$root/tools/setup.sh" || exit 1

failed=()
suite() {
  local name=$1
  shift
  echo "=== $name"
  if cmake -S "$root" -B "$build/$name" "$@" &&
    cmake --build "$build/$name" -j"$jobs" &&
    ctest --test-dir "$build/$name" --output-on-failure -j"$jobs"; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

# A check that runs after a suite has built: its name, then the command.
check() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed"
  else
    echo "=== $name: FAILED"
    failed+=("$name")
  fi
}

suite release -DCMAKE_BUILD_TYPE=Release -DQORV_BUILD_BENCH=ON
check package bash "$root/tools/check_package.sh" "$build/release" "$build/package"
suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE=ON
export WINEDEBUG=-all WINEPREFIX="$build/wineprefix"
suite mingw -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
check zip bash "$root/tools/check_zip.sh" "$build/mingw" "$build/zip"

if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
