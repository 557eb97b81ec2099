"""The package's types: mypy finds no error in the package, code that uses
it type-checks under --strict, and the compiled module's stubs agree with
it (stubtest)."""

import os
import pathlib
import subprocess
import sys

import pytest

import qorv_dtio

pytest.importorskip("mypy")
HERE = pathlib.Path(__file__).resolve().parent
CONFIG = HERE.parent / "pyproject.toml"
PACKAGE = pathlib.Path(qorv_dtio.__file__).parent


def _mypy(args, tmp_path, module="mypy"):
    run = subprocess.run([sys.executable, "-m", module, *args], capture_output=True, text=True, timeout=600,
                         cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_package_type_checks(tmp_path):
    assert (PACKAGE / "py.typed").exists() and (PACKAGE / "_core.pyi").exists()
    _mypy(["--config-file", str(CONFIG), "--cache-dir", str(tmp_path / "cache"), str(PACKAGE)], tmp_path)


def test_code_that_uses_it_type_checks_strictly(tmp_path):
    _mypy(["--strict", "--config-file", str(CONFIG), "--cache-dir", str(tmp_path / "cache"),
           str(HERE / "typing_checks" / "uses.py")], tmp_path)


def test_the_stubs_agree_with_the_compiled_module(tmp_path):
    _mypy(["--mypy-config-file", str(CONFIG), "--allowlist", str(HERE / "typing_checks" / "stubtest_allowlist.txt"),
           "qorv_dtio._core"], tmp_path, module="mypy.stubtest")
