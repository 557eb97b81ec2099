"""bench/python_bench.py at a tiny size, so that the benchmark keeps working
as the package changes (its figures are not checked: timings belong to the
benchmark, not to the tests)."""

import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "python_bench.py"


def test_benchmark_runs_every_group(tmp_path):
    pytest.importorskip("torch")
    out = subprocess.run(
        [sys.executable, str(BENCH), "--records", "3000", "--runs", "1", "--slow-runs", "1",
         "--workers", "2", "--transform-ms", "0.1", "--dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    for row in ("ds.batches / numpy loop", "DataLoader / ds.batches", "ds.batches / memmap",
                "1-record batches, per call", "2 workers / 1 (throughput)", "PSS parent + 2 workers"):
        assert row in out.stdout, out.stdout
    assert "nan" not in out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"

