"""bench/python_set_bench.py at a tiny size, so that it keeps working as the
package changes (its figures belong to the benchmark, not to the tests)."""
import os
import pathlib
import subprocess
import sys

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench" / "python_set_bench.py"


def test_set_benchmark_runs(tmp_path):
    out = subprocess.run([sys.executable, str(BENCH), "--records", "3000", "--runs", "1", "--shards", "3",
                          "--dir", str(tmp_path)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    for row in ("file epoch over 3 shards", "memory epoch over 3 shards", "set / one file", "set / memmap per shard"):
        assert row in out.stdout, out.stdout
    assert "nan" not in out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"
