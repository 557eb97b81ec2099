#!/usr/bin/env bash
# The Python package's suite, the way its README installs it: a virtual
# environment over Debian's interpreter (--system-site-packages, so that
# Debian's numpy, PyTorch, pytest and hypothesis are seen), the package built
# and installed into it by pip from the source tree, offline, then the pytest
# suites in python/tests run by the environment's interpreter.
# Usage: check_python.sh VENV_DIR [DTIO_TOOL]   (VENV_DIR is made anew)
# DTIO_TOOL, the path of a built `dtio`, lets the tests compare with the tool.
# Extra pytest arguments may be given in QORV_PYTEST_ARGS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv=$1
tool=${2:-}
# Debian's interpreter, not the first python3 on PATH: another one may come
# first there that does not see Debian's packages.
python=/usr/bin/python3

die() {
  echo "check_python: $*" >&2
  exit 1
}

[ -x "$python" ] || die "$python is missing (tools/setup.sh installs python3)"
"$python" -c "import numpy" 2>/dev/null ||
  die "$python cannot import numpy; install Debian's python3-numpy (tools/setup.sh does)"
for module in pytest pybind11 setuptools; do
  "$python" -c "import $module" 2>/dev/null ||
    die "$python cannot import $module (tools/setup.sh installs what the suite needs)"
done

rm -rf "$venv"
mkdir -p "$(dirname "$venv")"
"$python" -m venv --system-site-packages "$venv"
venv=$(cd "$venv" && pwd)

# Nothing from the caller's environment decides what is imported or fetched.
unset PYTHONPATH PYTHONHOME PIP_INDEX_URL PIP_EXTRA_INDEX_URL PIP_FIND_LINKS
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
export PATH="$venv/bin:$PATH"
if [ -n "$tool" ]; then
  [ -x "$tool" ] || die "no dtio tool at $tool"
  QORV_DTIO_TOOL=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
  export QORV_DTIO_TOOL
fi

echo "installing the package into $venv"
"$venv/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir "$root/python" \
  >"$venv/pip.log" 2>&1 || {
  tail -n 60 "$venv/pip.log"
  die "pip install failed (the whole log is $venv/pip.log)"
}

# From outside the source tree, so that the tests import the installed
# package and not the sources in python/qorv_dtio.
cd "$venv"
"$venv/bin/python" -c "import qorv_dtio, sys; print('qorv_dtio', qorv_dtio.__version__, 'from', qorv_dtio.__file__)"
# shellcheck disable=SC2086  # QORV_PYTEST_ARGS is a list of words
"$venv/bin/python" -m pytest -p no:cacheprovider -ra ${QORV_PYTEST_ARGS:-} "$root/python/tests"
