#!/usr/bin/env bash
# Consumes a Linux build the way a user would: installs it into a fresh
# prefix, checks the installed libraries' SONAMEs and RUNPATHs, and builds and
# runs the programs of tests/consumer (C, C++, and C on the set library)
# against the prefix alone,
# with the build tree's libraries out of sight:
#   - a CMake project using find_package(qorv_dtio);
#   - a plain compile line from pkg-config (PKG_CONFIG_PATH=<prefix>/lib/pkgconfig);
#   - an application folder (bin/ + lib/) copied elsewhere, linked with
#     -lqorv_dtio -lqorv_parm only, whose other libraries are found through
#     the libraries' own $ORIGIN;
#   - the sources added to another project as a subproject (no tests, the
#     same qorv::dtio target).
# Usage: check_package.sh BUILD_DIR WORK_DIR   (WORK_DIR is emptied first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
work=$2
consumer=$root/tests/consumer
jobs=$(nproc 2>/dev/null || echo 2)
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix

die() {
  echo "check_package: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$prefix/lib
[ -f "$libdir/pkgconfig/qorv_dtio_set.pc" ] || die "no $libdir/pkgconfig/qorv_dtio_set.pc"
[ -f "$libdir/pkgconfig/qorv_dtio.pc" ] || die "no $libdir/pkgconfig/qorv_dtio.pc (is CMAKE_INSTALL_LIBDIR lib?)"
for header in dtio/dtio.h dtio_set/dtio_set.h host/qorv_export.h host/qorv_file.h host/qorv_mem.h host/qorv_parm.h host/qorv_rand.h; do
  [ -f "$prefix/include/$header" ] || die "header $header not installed"
done

if grep -rlF -e "$build" -e "$root" "$prefix" >&2; then
  die "the files above name the build or source tree"
fi

# ---- SONAMEs and RUNPATHs ------------------------------------------------------
dynamic() { # FILE TAG: the value of a dynamic-section entry, or nothing
  readelf -d "$1" | sed -n "s/.*($2).*\[\(.*\)\]/\1/p"
}
version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion qorv_dtio)
for name in qorv_dtio qorv_dtio_set qorv_file qorv_mem qorv_parm qorv_rand; do
  lib=$libdir/lib$name.so.$version
  [ -f "$lib" ] || die "$lib not installed"
  soname=$(dynamic "$lib" SONAME)
  runpath=$(dynamic "$lib" RUNPATH)$(dynamic "$lib" RPATH)
  echo "lib$name.so.$version: SONAME $soname, RUNPATH ${runpath:-(none)}"
  [ "$soname" = "lib$name.so.${version%%.*}" ] || die "lib$name: SONAME $soname"
  [ -L "$libdir/$soname" ] && [ -L "$libdir/lib$name.so" ] || die "lib$name: links $soname, lib$name.so missing"
  case $runpath in "" | '$ORIGIN') ;; *) die "lib$name: RUNPATH $runpath" ;; esac
done
if [ -f "$prefix/bin/dtio" ]; then
  runpath=$(dynamic "$prefix/bin/dtio" RUNPATH)$(dynamic "$prefix/bin/dtio" RPATH)
  echo "bin/dtio: RUNPATH ${runpath:-(none)}"
  case $runpath in "" | '$ORIGIN/../lib') ;; *) die "bin/dtio: RUNPATH $runpath" ;; esac
else
  echo "bin/dtio: not in this build (no dtio_cli target); tool checks skipped"
fi

# ---- Nothing from the build tree from here on ------------------------------------
mv "$build/lib" "$build/lib.hidden"
trap 'mv "$build/lib.hidden" "$build/lib"' EXIT

run() { # PROGRAM...: runs in the work folder, with a fresh dataset name
  local program=$1
  shift
  (cd "$work" && rm -f consumer.dio && "$program" consumer.dio "$@")
}
run_set() { # PROGRAM: the set consumer, in a fresh set folder
  (cd "$work" && rm -rf consumer.dioset && mkdir consumer.dioset && "$1" consumer.dioset)
}

# find_package
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cmake-build" -j"$jobs" >/dev/null
run "$work/cmake-build/consumer_c"
run "$work/cmake-build/consumer_cpp"
run_set "$work/cmake-build/consumer_set"

# The installed tool reads what the consumer wrote.
if [ -f "$prefix/bin/dtio" ]; then
  "$prefix/bin/dtio" info "$work/consumer.dio" >/dev/null || die "the installed dtio failed"
  "$prefix/bin/dtio" info "$work/consumer.dioset/part-0.dio" >/dev/null || die "the installed dtio failed on a shard"
fi

# pkg-config, the lines the README gives
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Wextra -Werror -pedantic -DEXPECTED_VERSION="\"$version\"" "$consumer/consumer.c" \
  $(pkg-config --cflags --libs qorv_dtio) -o "$work/pc_consumer_c"
c++ -std=c++17 -Wall -Wextra -Werror -DEXPECTED_VERSION="\"$version\"" "$consumer/consumer.cpp" \
  $(pkg-config --cflags --libs qorv_dtio) -o "$work/pc_consumer_cpp"
LD_LIBRARY_PATH=$libdir run "$work/pc_consumer_c"
LD_LIBRARY_PATH=$libdir run "$work/pc_consumer_cpp"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$consumer/consumer_set.c" \
  $(pkg-config --cflags --libs qorv_dtio_set) -o "$work/pc_consumer_set"
LD_LIBRARY_PATH=$libdir run_set "$work/pc_consumer_set"

# A self-contained application folder: the libraries copied beside it, the
# prefix gone.  Only libqorv_dtio and libqorv_parm are named at link time; the
# loader finds the other three through libqorv_dtio's $ORIGIN alone.
app=$work/app
mkdir -p "$app/bin" "$app/lib"
cp -a "$libdir"/libqorv_*.so* "$app/lib/"
cc -std=c99 -I"$prefix/include" "$consumer/consumer.c" -L"$app/lib" -Wl,--no-as-needed \
  -lqorv_dtio -lqorv_parm -Wl,-rpath,'$ORIGIN/../lib' -o "$app/bin/consumer_c"
mv "$prefix" "$work/prefix.gone"
unset LD_LIBRARY_PATH
run "$app/bin/consumer_c"
if ldd "$app/bin/consumer_c" | awk -v app="$app/" '/qorv/ && index($3, app) != 1 { bad = 1 } END { exit !bad }'; then
  ldd "$app/bin/consumer_c" >&2
  die "the application folder loads a library from elsewhere"
fi
# The tool of the moved prefix finds its libraries through its own $ORIGIN.
if [ -f "$work/prefix.gone/bin/dtio" ]; then
  "$work/prefix.gone/bin/dtio" info "$work/consumer.dio" >/dev/null || die "dtio of the moved prefix failed"
fi
mv "$work/prefix.gone" "$prefix"

# Subproject: only the libraries are built, under the same names
cmake -S "$consumer" -B "$work/sub-build" -DQORV_DTIO_SOURCE_DIR="$root" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/sub-build" -j"$jobs" >/dev/null
run "$work/sub-build/consumer_c"
run "$work/sub-build/consumer_cpp"
run_set "$work/sub-build/consumer_set"
echo "check_package: the installed package, pkg-config file and subproject all work"
