#!/usr/bin/env bash
# Installs what building and testing need on a Debian machine, when missing:
# CMake, g++, GoogleTest sources, the mingw-w64 cross compiler, wine,
# pkg-config (for the package check), HDF5 (for the benchmark), clang with
# its runtime libraries (libFuzzer), and for the Python package Debian's
# Python with its headers, venv and pip, pybind11, numpy, PyTorch, pytest,
# hypothesis, pandas, Dask (dask, distributed), scikit-learn (its small
# bundled data sets are real data for the tests), fsspec and aiohttp (sets
# at a URL), nginx-light with openssl for the tests' web server and its
# certificate, tqdm (progress bars) and mypy (the type check of the package
# and its stubs).  With --demo, only what
# building the library, the tool and the example needs: CMake, make and the
# C/C++ compilers.
set -euo pipefail

packages=(cmake make g++ googletest libhdf5-dev pkg-config g++-mingw-w64-x86-64-posix wine wine64
          clang libclang-rt-14-dev
          python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
          pybind11-dev python3-pybind11 python3-numpy python3-torch python3-pytest python3-hypothesis
          python3-pandas python3-dask python3-distributed python3-sklearn python3-fsspec python3-aiohttp
          nginx-light openssl python3-tqdm python3-mypy)
if [ "${1:-}" = "--demo" ]; then
  packages=(cmake make gcc g++)
fi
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
