#!/usr/bin/env bash
# Packs a Windows build into its zip (CPack) and uses the zip alone: checks it
# holds the DLLs, import libraries and headers, cross-builds the programs of
# tests/consumer (the set consumer too) against it and runs them under wine beside its DLLs, and runs
# `dtio.exe info` and `dtio.exe stats` on the sample dataset.
# Usage: check_zip.sh MINGW_BUILD_DIR WORK_DIR   (WORK_DIR is emptied first)
# WINEPREFIX and WINEDEBUG come from the caller.  QORV_SAMPLE_IMPORT_ARGS
# overrides the options with which examples/sample.csv is imported.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
wine=$(command -v wine || command -v wine64)

die() {
  echo "check_zip: $*" >&2
  exit 1
}

(cd "$build" && cpack -B "$work/out" >/dev/null)
zips=("$work"/out/qorv_dtio-*-win64.zip)
[ -f "${zips[0]}" ] || die "cpack made no zip"
echo "zip: ${zips[0]##*/}"
(cd "$work" && cmake -E tar xf "${zips[0]}")
top=$(basename "${zips[0]}" .zip)
pkg=$work/$top
[ -d "$pkg" ] || die "the zip has no $top/ folder"

for file in include/dtio/dtio.h include/dtio_set/dtio_set.h include/host/qorv_export.h include/host/qorv_file.h \
  include/host/qorv_mem.h include/host/qorv_parm.h include/host/qorv_rand.h \
  lib/cmake/qorv_dtio/qorv_dtioConfig.cmake lib/pkgconfig/qorv_dtio.pc lib/pkgconfig/qorv_dtio_set.pc; do
  [ -f "$pkg/$file" ] || die "the zip lacks $file"
done
for name in qorv_dtio qorv_dtio_set qorv_file qorv_mem qorv_parm qorv_rand; do
  [ -f "$pkg/bin/$name.dll" ] || die "the zip lacks bin/$name.dll"
  [ -f "$pkg/lib/lib$name.dll.a" ] || die "the zip lacks lib/lib$name.dll.a"
done

# The consumers, built from the zip's headers and import libraries alone and
# run beside its DLLs; the compiler's runtime is linked in statically, as in
# the build, so that wine needs nothing else.
consumer=$root/tests/consumer
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -static -I"$pkg/include" \
  "$consumer/consumer.c" -L"$pkg/lib" -Wl,-Bdynamic -lqorv_dtio -lqorv_parm -Wl,-Bstatic -o "$pkg/bin/consumer_c.exe"
x86_64-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -static -I"$pkg/include" \
  "$consumer/consumer.cpp" -L"$pkg/lib" -Wl,-Bdynamic -lqorv_dtio -lqorv_parm -Wl,-Bstatic -o "$pkg/bin/consumer_cpp.exe"
x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -static -I"$pkg/include" \
  "$consumer/consumer_set.c" -L"$pkg/lib" -Wl,-Bdynamic -lqorv_dtio_set -lqorv_dtio -Wl,-Bstatic \
  -o "$pkg/bin/consumer_set.exe"
(cd "$work" && "$wine" "$pkg/bin/consumer_c.exe" consumer.dio && rm consumer.dio &&
  "$wine" "$pkg/bin/consumer_cpp.exe" consumer.dio && mkdir consumer.dioset &&
  "$wine" "$pkg/bin/consumer_set.exe" consumer.dioset)

# The tool from the zip on the sample.
if [ ! -f "$pkg/bin/dtio.exe" ]; then
  echo "check_zip: no bin/dtio.exe in the zip (no dtio_cli target in this build); tool runs skipped"
  exit 0
fi
sample_csv=$root/examples/sample.csv
if [ ! -f "$sample_csv" ]; then
  echo "check_zip: no examples/sample.csv; tool runs skipped"
  exit 0
fi
cp "$sample_csv" "$work/sample.csv"
# The same import as the README's main job (tools/demo.sh).
import_args=(--inputs width-weight --label kind --list-column list)
(
  cd "$work"
  "$wine" "$pkg/bin/dtio.exe" import sample.csv sample.dio "${import_args[@]}"
  "$wine" "$pkg/bin/dtio.exe" info sample.dio
  "$wine" "$pkg/bin/dtio.exe" stats sample.dio
)
echo "check_zip: the zip's libraries and tool work under wine"
