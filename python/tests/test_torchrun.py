"""BatchDataset under torchrun with 1, 2 and 4 ranks on this machine (gloo):
the epoch's global batches whatever the world size, the same batches in two
runs, all ranks killed mid-epoch and restarted finishing it exactly, on the
same number of ranks or another, and one rank killed under torchrun's own
restarts."""
import json
from collections import Counter
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

pytest.importorskip("torch")
import torch.distributed  # noqa: E402

import torch_data  # noqa: E402

if not torch.distributed.is_available():
    pytest.skip("torch.distributed is not available", allow_module_level=True)

WORKER = Path(__file__).with_name("torchrun_worker.py")
N = 150  # 105 records in list 0: 14 batches of 8, the last one of a single record
BATCH = 8
EPOCHS = 2


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    path = tmp_path_factory.mktemp("torchrun") / "r.dio"
    torch_data.make(path, N)
    return str(path)


def _command(nproc, data, out, *extra, max_restarts=0):
    return torch_data.torchrun(nproc, out / "logs", WORKER, data, out, "--epochs", EPOCHS, "--batch", BATCH,
                               "--seed", 77, *extra, max_restarts=max_restarts)


def _logs(out, nproc):
    logs = []
    for r in range(nproc):
        with open(out / f"rank{r}.json") as f:
            logs.append(json.load(f)["log"])
    assert all(log["world_size"] == nproc for log in logs)
    return [log["epochs"] for log in logs]


def _run(nproc, data, out, *extra):
    out.mkdir()
    subprocess.run(_command(nproc, data, out, *extra), check=True, timeout=120, stdout=subprocess.DEVNULL)
    return _logs(out, nproc)


def _global(ranks):
    """The ranks' batches in global order: rank r's batch j is global batch r + W j."""
    world = len(ranks)
    return [ranks[g % world][g // world] for g in range(world * len(ranks[0]))]


@pytest.fixture(scope="module")
def single(data, tmp_path_factory):
    return _run(1, data, tmp_path_factory.mktemp("single") / "out")[0]


def test_one_rank_sees_list_0_once_per_epoch(single):
    list0 = [i for i in range(N) if torch_data.list_of(i) == 0]
    for epoch in single:
        assert sorted(i for b in epoch for i in b) == list0
        assert [len(b) for b in epoch] == [BATCH] * 13 + [1]
    assert single[0] != single[1]


@pytest.mark.parametrize("nproc, workers, method", [(2, 0, "fork"), (2, 2, "spawn"), (4, 2, "fork")])
def test_ranks_split_the_global_batches(data, tmp_path, single, nproc, workers, method):
    ranks = _run(nproc, data, tmp_path / "out", "--workers", workers, "--method", method)
    nb = len(single[0])
    for epoch in range(EPOCHS):
        merged = _global([r[epoch] for r in ranks])
        # Every global batch once, in the one-rank order; the padding that
        # evens the ranks out repeats the epoch's first batches.
        assert merged[:nb] == single[epoch]
        assert merged[nb:] == [single[epoch][g % nb] for g in range(nb, len(merged))]
        assert len({len(r[epoch]) for r in ranks}) == 1


def _run_until_stopped(nproc, data, out, stop, *extra):
    """Runs the job until every rank reached the stop, then SIGKILLs it all."""
    out.mkdir()
    proc = subprocess.Popen(_command(nproc, data, out, "--stop", stop, *extra), stdout=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 90
        while not all((out / f"ready{r}").exists() for r in range(nproc)):
            assert proc.poll() is None, "torchrun ended before the ranks were stopped"
            assert time.monotonic() < deadline, "the ranks did not reach the stop"
            time.sleep(0.1)
    finally:
        # torchrun, its ranks and their DataLoader workers are one process group.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    return _logs(out, nproc)


def test_killed_ranks_resume_exactly(data, tmp_path):
    nproc = 4
    whole = _run(nproc, data, tmp_path / "whole")
    out = tmp_path / "killed"
    # Killed after the second of four batches per rank in epoch 1.
    cut = _run_until_stopped(nproc, data, out, "1:2")
    assert [len(r[1]) for r in cut] == [2] * nproc and cut[0][0] == whole[0][0]
    subprocess.run(_command(nproc, data, out, "--resume"), check=True, timeout=120, stdout=subprocess.DEVNULL)
    assert _logs(out, nproc) == whole


@pytest.mark.parametrize("before, after", [(4, 2), (2, 3), (3, 1)])
def test_killed_ranks_resume_on_another_number(data, tmp_path, single, before, after):
    # Killed after the second batch of each rank in epoch 1, then resumed on
    # `after` ranks from the state of any one of them.
    old = _run_until_stopped(before, data, tmp_path / "before", "1:2")
    new = _run(after, data, tmp_path / "after", "--resume-from", tmp_path / "before")
    assert all(r[0] == [] for r in new), "epoch 0 was done"
    served = Counter(tuple(b) for r in old + new for b in r[1])
    batches = [tuple(b) for b in single[1]]
    # Every global batch of the epoch once; again only as padding, which
    # repeats the epoch's first batches.
    assert set(served) == set(batches)
    again = [b for b in batches if served[b] > 1]
    assert again == batches[:len(again)]
    assert sum(served.values()) - len(batches) == len(again) <= after - 1 + before - 1


def test_a_killed_rank_restarts_the_job_under_torchrun(data, tmp_path):
    # torchrun --max_restarts 1: rank 1 dies by SIGKILL in epoch 1, every
    # rank starts again and continues from where the job got; the batches
    # are those of the run that was never interrupted.
    whole = _run(2, data, tmp_path / "whole")
    out = tmp_path / "restarted"
    out.mkdir()
    subprocess.run(_command(2, data, out, "--kill-at", "1:3:1", max_restarts=1), check=True, timeout=180,
                   stdout=subprocess.DEVNULL)
    assert list((out / "logs").glob("*/attempt_1")), "torchrun started the ranks a second time"
    assert _logs(out, 2) == whole
