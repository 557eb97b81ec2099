"""torchrun with 2 ranks and 2 DataLoader workers each, training one epoch
of a set at a URL (nginx on 127.0.0.1) through one cache smaller than the
set, in order "shards": the IDs served are the epoch's list exactly once (and
the padding), the global batches those of the set held locally; the same
run killed by SIGKILL mid-epoch and resumed gives the same batches."""
import os
import subprocess

import numpy as np
import pytest

pytest.importorskip("torch")
pytest.importorskip("aiohttp")
import torch.distributed  # noqa: E402

import qorv_dtio  # noqa: E402
import set_data  # noqa: E402
import test_torchrun as tr  # noqa: E402
import torch_data  # noqa: E402
import web_server  # noqa: E402

if not torch.distributed.is_available():
    pytest.skip("torch.distributed is not available", allow_module_level=True)

SIZES = [2000, 1600, 2400, 1800, 2200, 2000]
BATCH = 16


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    root = tmp_path_factory.mktemp("www")
    n = sum(SIZES)
    x = np.zeros((n, 3), dtype=np.float32)
    x[:, 0] = np.arange(n)
    y = np.eye(3, dtype=np.float32)[np.arange(n) % 3]
    flags = np.array([1 << torch_data.list_of(i) for i in range(n)], dtype=np.uint32)
    data = set_data.write_set(str(root / "t.dioset"), x, y, flags, SIZES)
    with web_server.nginx(str(root), str(tmp_path_factory.mktemp("nginx")), tls=False) as (http, _s, _c):
        yield data, http + "/t.dioset"


def _command(nproc, url, out, cache, limit, *extra):
    return torch_data.torchrun(nproc, out / "logs", tr.WORKER, url, out, "--epochs", 1, "--batch", BATCH,
                               "--seed", 5, "--workers", 2, "--cache-dir", cache, "--cache-limit", limit,
                               "--window", 1, *extra)


def test_two_ranks_stream_one_epoch_and_resume_after_sigkill(served, tmp_path, monkeypatch):
    data, url = served
    sizes = sorted(os.path.getsize(os.path.join(data.folder, name)) for name in data.names)
    limit = sizes[-1] + sizes[-2]  # two windows: far less than the set
    assert limit < sum(sizes)
    local = qorv_dtio.open(data.folder)
    local.setup(mode="file")
    want = [b[0].tolist() for b in local.batches(0, BATCH, seed=5, epoch=0, order="shards", window=1)]

    cache = tmp_path / "cache"
    whole = tmp_path / "whole"
    whole.mkdir()
    subprocess.run(_command(2, url, whole, cache, limit), check=True, timeout=300, stdout=subprocess.DEVNULL)
    ranks = tr._logs(whole, 2)
    merged = tr._global([r[0] for r in ranks])
    assert merged[:len(want)] == want
    assert merged[len(want):] == want[:len(merged) - len(want)]  # the padding: the epoch's first batches
    assert sorted(i for b in merged[:len(want)] for i in b) == data.ids(0).tolist()

    # Killed (SIGKILL, every process of the job) mid-epoch on a fresh
    # cache, then resumed: the same batches as the uninterrupted run.
    cache = tmp_path / "cache2"
    out = tmp_path / "killed"
    monkeypatch.setattr(tr, "_command", lambda nproc, _data, o, *extra, max_restarts=0:
                        _command(nproc, url, o, cache, limit, *extra))
    cut = tr._run_until_stopped(2, url, out, "0:120")
    assert [len(r[0]) for r in cut] == [120, 120]
    subprocess.run(_command(2, url, out, cache, limit, "--resume"), check=True, timeout=300,
                   stdout=subprocess.DEVNULL)
    assert tr._logs(out, 2) == ranks
