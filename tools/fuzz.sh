#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each from its seed corpus and kept
# findings, in JOBS processes (default 1):
#   dataset  dtio_fuzz: a dataset file through the library
#   import   dtio_import_fuzz: a CSV through the import parser
#   manifest dtio_manifest_fuzz: a set's manifest through the set library
#   bash tools/fuzz.sh [SECONDS] [JOBS] [TARGET]
# SECONDS (default 120) is the whole budget, shared equally when TARGET is
# "all" (the default).  Inputs that crash, leak or time out are written to
# build/fuzz/findings/ and the run fails; keep each one under the target's
# regressions folder in tests/fuzz/ once it is fixed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QORV_BUILD_DIR:-$root/build}/fuzz
seconds=${1:-120}
jobs=${2:-1}
which=${3:-all}

case $which in
  all) targets=(dataset import manifest) ;;
  dataset|import|manifest) targets=("$which") ;;
  *) echo "fuzz.sh: TARGET is dataset, import, manifest or all" >&2; exit 2 ;;
esac
share=$((seconds / ${#targets[@]}))

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQORV_FUZZ=ON -DQORV_BUILD_TESTS=ON >/dev/null || exit 1
programs=()
program_of() { # TARGET: its program, seed corpus and kept findings
  case $1 in
    dataset) echo dtio_fuzz corpus regressions ;;
    import) echo dtio_import_fuzz import_corpus import_regressions ;;
    manifest) echo dtio_manifest_fuzz manifest_corpus manifest_regressions ;;
  esac
}
for t in "${targets[@]}"; do
  read -r program _ _ <<<"$(program_of "$t")"
  programs+=("$program")
done
cmake --build "$build" --target "${programs[@]}" -j4 >/dev/null || exit 1

status=0
for t in "${targets[@]}"; do
  read -r program seeds kept <<<"$(program_of "$t")"
  # The fuzzer adds what it finds to a working corpus in the build tree,
  # never to the repository's.
  mkdir -p "$build/$seeds" "$build/findings/$t"
  args=(-max_total_time="$share" -max_len=4096 -timeout=10 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$build/findings/$t/")
  if ((jobs > 1)); then
    args+=(-fork="$jobs" -ignore_crashes=0)
  fi
  echo "--- $program, ${share}s"
  "$build/bin/$program" "${args[@]}" "$build/$seeds" \
    "$root/tests/fuzz/$seeds" "$root/tests/fuzz/$kept" || status=1
done
exit $status
