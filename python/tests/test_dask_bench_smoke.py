"""bench/dask_bench.py at a tiny size, so that the benchmark keeps working as
the package changes (its timings are the benchmark's, not checked here)."""

import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "dask_bench.py"


def test_dask_benchmark_runs(tmp_path):
    pytest.importorskip("distributed")
    pytest.importorskip("dask.dataframe")
    tool = os.environ.get("QORV_DTIO_TOOL")
    out = subprocess.run(
        [sys.executable, str(BENCH), "--set-mb", "1", "--files", "2", "--workers", "1,2",
         "--blocksize", "200kB", "--dir", str(tmp_path)] + (["--tool", tool] if tool else []),
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    table = out.stdout.splitlines()
    rows = [line.split() for line in table[table.index(next(t for t in table if t.startswith("workers"))) + 1:]]
    assert [r[0] for r in rows] == ["1", "2"] and all("-" not in r for r in rows) == bool(tool), out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"
