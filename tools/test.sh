#!/usr/bin/env bash
# Builds and runs every suite: Linux (Release), Linux under AddressSanitizer
# and UndefinedBehaviorSanitizer, the threads test under ThreadSanitizer, two
# minutes of fuzzing, and the mingw-w64 Windows build under wine; then
# consumes the installed Linux package and the Windows zip; and installs the
# Python package into a virtual environment and runs its pytest suites.
# Exits nonzero when any suite fails to build or any test fails.  The
# Release suite alone holds dtio_set_scale_test, which needs about 4.4 GB
# free in TMPDIR (QORV_SCALE_TEST_SKIP=1 skips it; docs/contributing.md).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)

bash "$root/tools/setup.sh" || exit 1

failed=()
# `targets=... tests=... suite ...` builds only those targets and runs only
# the tests matching that regular expression.
suite() {
  local name=$1
  shift
  echo "=== $name"
  if cmake -S "$root" -B "$build/$name" "$@" &&
    cmake --build "$build/$name" -j"$jobs" ${targets:+--target $targets} &&
    ctest --test-dir "$build/$name" --output-on-failure --timeout 900 -j"$jobs" ${tests:+-R "$tests"}; then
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
check python bash "$root/tools/check_python.sh" "$build/venv" "$build/release/bin/dtio"
suite sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE=ON
targets=dtio_concurrency_tests tests='^dtio_concurrency_tests$' \
  suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORV_SANITIZE_THREAD=ON
echo "=== fuzz"
if QORV_BUILD_DIR="$build" bash "$root/tools/fuzz.sh" 120 >"$build/fuzz.log" 2>&1; then
  tail -n 6 "$build/fuzz.log"
  echo "=== fuzz: passed"
else
  tail -n 60 "$build/fuzz.log"
  echo "=== fuzz: FAILED"
  failed+=(fuzz)
fi
export WINEDEBUG=-all WINEPREFIX="$build/wineprefix"
suite mingw -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release
check zip bash "$root/tools/check_zip.sh" "$build/mingw" "$build/zip"

if ((${#failed[@]})); then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
