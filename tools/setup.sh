#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when missing:
# CMake, g++, GoogleTest sources, Google Benchmark, the mingw-w64 cross
# compiler, wine, and clang with its runtime libraries (libFuzzer).
set -euo pipefail

packages=(cmake make g++ googletest libbenchmark-dev g++-mingw-w64-x86-64-posix wine wine64
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
