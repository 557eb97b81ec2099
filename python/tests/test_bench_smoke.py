"""bench/python_bench.py at a tiny size, so that the benchmark keeps working
as the package changes (its figures are not checked: timings belong to the
benchmark, not to the tests)."""

import os
import pathlib
import subprocess
import sys

import pytest

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"


def test_benchmark_runs_every_group(tmp_path):
    pytest.importorskip("torch")
    out = subprocess.run(
        [sys.executable, str(BENCH / "python_bench.py"), "--records", "3000", "--runs", "1", "--slow-runs", "1",
         "--dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    for row in ("ds.batches / numpy loop", "DataLoader / ds.batches", "ds.batches / memmap",
                "1-record batches, per call"):
        assert row in out.stdout, out.stdout
    assert "nan" not in out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"


def test_worker_benchmark_runs_every_group(tmp_path):
    pytest.importorskip("torch")
    out = subprocess.run(
        [sys.executable, str(BENCH / "python_worker_bench.py"), "--records", "3000", "--runs", "1",
         "--slow-runs", "1", "--workers", "2", "--transform-ms", "0.1", "--dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    for row in ("2 workers / none (fresh workers each epoch)", "2 persistent workers / none", "2 workers / 1",
                "PSS, main + 2 fork workers / one process", "spawn workers, share_memory=True",
                "2 persistent workers (s)"):
        assert row in out.stdout, out.stdout
    assert "nan" not in out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"



def test_write_benchmark_runs_every_group(tmp_path):
    pytest.importorskip("distributed")
    tool = os.environ.get("QORV_DTIO_TOOL")
    if not tool:
        pytest.skip("QORV_DTIO_TOOL is not set")
    out = subprocess.run(
        [sys.executable, str(BENCH / "python_write_bench.py"), "--scale", "0.002", "--runs", "1", "--tool", tool,
         "--old-tool", tool, "--dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    for row in ("from_numpy 2,000 x 100 + 10", "from_numpy 8,000 x 32 + 1", "Writer.append(4096 a call)",
                "from_numpy(sync=True)", "sync's extra time", "write_set 0.88 MB, 4 workers, sync=False",
                "write_set 0.88 MB, 4 workers, sync=True", "--old-tool's import 2,000 x 26", "dtio shard --no-sync",
                "dtio join"):
        assert row in out.stdout, out.stdout
    assert "nan" not in out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"


def test_remote_benchmark_runs_every_figure(tmp_path):
    pytest.importorskip("aiohttp")
    import web_server
    if web_server.nginx_binary() is None:
        pytest.skip("nginx (Debian's nginx-light) is not installed")
    data = tmp_path / "remote"
    out = subprocess.run(
        [sys.executable, str(BENCH / "remote_bench.py"), "--shards", "3", "--shard-mb", "1", "--data", str(data)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    for figure in ("first", "later", "shards0", "shards1"):
        assert f"ratio {figure} " in out.stdout, out.stdout
    assert not data.exists(), "the benchmark left its data behind"


def test_cold_benchmark_runs_every_case(tmp_path, dtio_tool):
    # Its device reader is built beside the tool with the benchmark; a
    # machine where no memory group can be made skips the run with a line.
    reader = pathlib.Path(dtio_tool).parent / "dtio_random_reads"
    if not os.access(reader, os.X_OK):
        pytest.skip(f"no {reader} (the benchmark is not built)")
    out = subprocess.run(
        [sys.executable, str(BENCH / "python_cold_bench.py"), "--mb", "8", "--cgroup-mb", "64", "--batches", "2",
         "--memmap-batches", "1", "--runs", "1", "--reader", str(reader), "--dir", str(tmp_path)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600, env=dict(os.environ))
    assert out.returncode == 0, out.stdout
    if "skipped" not in out.stdout:
        for row in ("qorv_dtio, mapping on", "QORV_FILE_NO_MMAP=1", "device, 64 reads at a time",
                    "numpy.memmap fancy indexing", "ratio mapping on / mapping off"):
            assert row in out.stdout, out.stdout
    assert "nan" not in out.stdout
    assert list(tmp_path.iterdir()) == [], "the benchmark left its data behind"
