"""Fixtures shared by the Python suites.  qorv_dtio is imported from wherever
PYTHONPATH or the environment puts it; QORV_DTIO_TOOL names the `dtio` tool
for the tests that compare with it (they skip without it)."""

import os
from dataclasses import dataclass

import numpy as np
import pytest

import qorv_dtio


@dataclass
class Data:
    """A dataset written by from_numpy and what was written into it."""

    path: str
    X: np.ndarray       # inputs as written (float32 unless asked otherwise)
    Y: np.ndarray       # float32 outputs
    flags: np.ndarray   # uint32 flag words

    def ids(self, k):
        """Record IDs of list k (0-3) in file order."""
        if k == 3:
            return np.concatenate([self.ids(0), self.ids(1)]).astype(np.int32)
        return np.flatnonzero(self.flags & (1 << k)).astype(np.int32)


@pytest.fixture
def make_dataset(tmp_path):
    """make_dataset(n=12, n_in=3, n_out=2, *, flags=None, seed=0, name=None,
    classes=True, X=None, Y=None) -> Data.  Outputs are one-hot codes of
    n_out classes (classes=True) or random floats; flags default to a mix of
    every list, in none and in two lists."""
    count = [0]

    def make(n=12, n_in=3, n_out=2, *, flags=None, seed=0, name=None, classes=True, X=None, Y=None):
        rng = np.random.default_rng(seed)
        if X is None:
            X = rng.standard_normal((n, n_in)).astype(np.float32)
        if Y is None:
            if classes and n_out > 0:
                Y = np.eye(n_out, dtype=np.float32)[np.arange(n) % n_out]
            else:
                Y = rng.random((n, n_out)).astype(np.float32)
        if flags is None:
            flags = np.array([1, 1, 2, 1, 4, 1, 3, 0, 1, 2, 5, 1], dtype=np.uint32)[np.arange(n) % 12]
        flags = np.asarray(flags, dtype=np.uint32)
        count[0] += 1
        path = str(tmp_path / (name or f"data{count[0]}.dio"))
        qorv_dtio.from_numpy(path, X, Y, flags=flags)
        return Data(path, np.asarray(X), np.asarray(Y, dtype=np.float32), flags)

    return make


@pytest.fixture
def small_dataset(make_dataset):
    """12 records, 3 float32 inputs, 2 one-hot outputs, every kind of
    membership (lists 0, 1, 2, none, two lists)."""
    return make_dataset()


@pytest.fixture
def dtio_tool():
    """Path of the dtio tool from QORV_DTIO_TOOL; the test skips without it."""
    tool = os.environ.get("QORV_DTIO_TOOL")
    if not tool:
        pytest.skip("QORV_DTIO_TOOL is not set")
    if not os.access(tool, os.X_OK):
        pytest.fail(f"QORV_DTIO_TOOL={tool} is not an executable")
    return tool


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: builds and installs the package from a copy of the tree (a minute)")
