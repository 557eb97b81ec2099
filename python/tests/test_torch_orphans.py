"""A job killed by SIGKILL (as a preempted one is) in the middle of an epoch,
with its workers' slots full: every worker of qt.DataLoader exits, and
nothing holds the dataset's file afterwards.  The harness (orphans.py)
reaps the workers itself, so that exits are seen whatever this machine's
init does with orphans."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("torch")
import torch_data  # noqa: E402

if not sys.platform.startswith("linux"):
    pytest.skip("the checks read /proc", allow_module_level=True)

HARNESS = Path(__file__).with_name("orphans.py")


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    path = tmp_path_factory.mktemp("orphans") / "o.dio"
    torch_data.make(path, 20_000)
    return str(path)


CASES = [(mode, method, workers, "main") for mode in ("memory", "file") for method in ("fork", "spawn")
         for workers in (2, 4)]
# Workers started by another thread ask for no parent-death signal (the
# kernel would send it when that thread ends): they see the end of their
# sockets instead.
CASES += [("memory", "fork", 2, "thread"), ("file", "spawn", 2, "thread")]


@pytest.mark.parametrize("mode, method, workers, where", CASES)
def test_workers_die_with_their_job(data, mode, method, workers, where):
    out = subprocess.run([sys.executable, str(HARNESS), "harness", data, mode, method, str(workers), where],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.splitlines()[-1])
    assert not result["job_errors"], result["job_errors"]
    starter = "the main thread" if where == "main" else "another thread"
    print(f"{workers} {method} workers started by {starter}, {mode} mode: exited after "
          f"{max(result['exited'], default=0):.3f} s")
    assert result["workers"] == workers
    assert result["left"] == [], "workers outlived their job"
    assert result["holders"] == [], "processes still hold the dataset"
