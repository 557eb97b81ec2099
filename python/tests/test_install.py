"""The two ways to install, each from a copy of the committed tree, and the
message an interpreter without numpy gets."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import qorv_dtio

ROOT = pathlib.Path(__file__).resolve().parents[2]
JOBS = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")

# Writes and reads a dataset and reports where the module and the library
# it loaded live.
SCRIPT = r"""
import os, sys
import numpy as np
import qorv_dtio
X = np.arange(6, dtype=np.float32).reshape(3, 2)
qorv_dtio.from_numpy("d.dio", X, np.ones(3), lists=["train", "val", "test"])
x, y = qorv_dtio.to_numpy("d.dio", list=1)
assert x.tolist() == [[2.0, 3.0]] and y.tolist() == [[1.0]], (x, y)
libs = {line.split()[-1] for line in open("/proc/self/maps") if "libqorv_dtio.so" in line}
print(os.path.dirname(qorv_dtio.__file__))
print(*libs)
"""


def _clean_env():
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONHOME")}


def _run(args, cwd=None, env=None):
    run = subprocess.run(args, cwd=cwd, env=env or _clean_env(), capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"{args} failed:\n{run.stdout[-3000:]}\n{run.stderr[-3000:]}"
    return run.stdout


@pytest.fixture
def tree_copy(tmp_path):
    """The committed tree (HEAD) unpacked into a temporary folder."""
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout")
    src = tmp_path / "src"
    src.mkdir()
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", "HEAD"], capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(src)], input=archive, check=True)
    return src


def _check_script(python, cwd, package_dir, library_dir, env_extra=None):
    env = _clean_env()
    env.update(env_extra or {})
    out = _run(["env", "-u", "LD_LIBRARY_PATH", str(python), "-c", SCRIPT], cwd=cwd, env=env).splitlines()
    assert pathlib.Path(out[0]) == package_dir
    assert pathlib.Path(out[1]).parent == library_dir  # its own copy, not a build tree's


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux install layout")
def test_pip_install_into_a_venv(tree_copy, tmp_path):
    venv = tmp_path / "venv"
    _run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)])
    env = _clean_env()
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = JOBS
    _run([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation", "--no-index",
          "--disable-pip-version-check", "-q", str(tree_copy / "python")], env=env)
    package = pathlib.Path(_run([str(venv / "bin" / "python"), "-c",
                                 "import sysconfig; print(sysconfig.get_paths()['platlib'])"]).strip()) / "qorv_dtio"
    work = tmp_path / "work"
    work.mkdir()
    _check_script(venv / "bin" / "python", work, package, package)
    # The dtio tool of the same tree comes with it, on the environment's PATH.
    version = _run([str(venv / "bin" / "python"), "-c", "import qorv_dtio; print(qorv_dtio.__version__)"]).strip()
    assert _run([str(venv / "bin" / "dtio"), "--version"]).strip() == f"dtio {version}"
    _run([str(venv / "bin" / "dtio"), "info", "d.dio"], cwd=work)


@pytest.mark.slow
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="Linux install layout")
def test_cmake_install_into_a_prefix(tree_copy, tmp_path):
    build, prefix = tmp_path / "build", tmp_path / "prefix"
    _run(["cmake", "-S", str(tree_copy), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release", "-DQORV_BUILD_PYTHON=ON",
          "-DQORV_BUILD_TESTS=OFF", "-DQORV_BUILD_EXAMPLES=OFF", "-DQORV_BUILD_TOOLS=OFF",
          "-DPython3_EXECUTABLE=" + sys.executable,
          "-DCMAKE_INSTALL_PREFIX=" + str(prefix)])
    _run(["cmake", "--build", str(build), "-j", JOBS])
    installed = _run(["cmake", "--install", str(build)])
    site = pathlib.Path(re.search(r"Python package qorv_dtio: (\S+)", installed).group(1))
    relative = site.relative_to(prefix)
    assert (site / "qorv_dtio" / "__init__.py").exists()
    # The folder is one that this interpreter searches for the prefix /usr/local.
    searched = _run([sys.executable, "-c", "import sys; print('\\n'.join(sys.path))"]).splitlines()
    if any(p.startswith("/usr/local/lib/python") for p in searched):
        assert f"/usr/local/{relative}" in searched
    work = tmp_path / "work"
    work.mkdir()
    _check_script(sys.executable, work, site / "qorv_dtio", prefix / "lib", {"PYTHONPATH": str(site)})


def test_missing_numpy_is_told_clearly(tmp_path):
    stub = tmp_path / "stub" / "numpy"
    stub.mkdir(parents=True)
    (stub / "__init__.py").write_text("raise ImportError('No module named numpy (stub)')\n")
    parent = pathlib.Path(qorv_dtio.__file__).resolve().parent.parent
    code = f"import sys; sys.path[:0] = [{str(stub.parent)!r}, {str(parent)!r}]; import qorv_dtio"
    run = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: qorv_dtio needs numpy, which this interpreter")
    assert sys.executable in last and "--system-site-packages" in last
