"""qorv_dtio.torch with DataLoader worker processes: the same batches for any
number of workers and either start method, resumption across worker counts,
and the memory the workers share."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
import qorv_dtio  # noqa: E402
from qorv_dtio import torch as qt  # noqa: E402
from torch.utils.data import BatchSampler  # noqa: E402

import torch_data  # noqa: E402

N = 523  # 364 records in list 0: 23 batches of 16, the last one short


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("workers") / "w.dio"
    torch_data.make(p, N)
    return str(p)


def _loader(ds, workers, method):
    context = method if workers else None
    return qt.DataLoader(ds, num_workers=workers, multiprocessing_context=context)


def _run(ds, workers, method):
    """Every batch of one epoch: the IDs and the inputs' checksum."""
    return [(b[0].tolist(), float(b[1].double().sum()), float(b[2].sum()))
            for b in _loader(ds, workers, method)]


@pytest.mark.parametrize("workers, method, mode", [
    (2, "fork", "memory"), (4, "fork", "memory"), (2, "spawn", "memory"), (4, "spawn", "packed"),
    (2, "fork", "file"), (2, "spawn", "file"),
])
def test_batches_same_for_any_workers(path, workers, method, mode):
    inputs = [0, 2] if mode == "packed" else None
    ds = qt.BatchDataset(path, batch_size=16, seed=5, mode=mode, inputs=inputs)
    ds.set_epoch(2)
    expect = _run(ds, 0, None)
    assert len(expect) == 23
    assert _run(ds, workers, method) == expect
    ds.set_epoch(3)  # workers start anew each epoch and see the new one
    assert _run(ds, workers, method) == _run(ds, 0, None) != expect


@pytest.mark.parametrize("options", [{}, {"pin_memory": True}, {"collate_fn": lambda b: b}])
def test_loader_hands_out_tensors(path, options):
    # Workers send numpy arrays unless pinning or a collate_fn asks for
    # tensors there; either way the loop gets tensors with the same bits.
    ds = qt.BatchDataset(path, batch_size=16, seed=5, input_dtype="uint32")
    got = list(qt.DataLoader(ds, num_workers=2, multiprocessing_context="fork", **options))
    expect = list(qt.DataLoader(ds, num_workers=0))
    assert len(got) == len(expect) == 23
    for a, b in zip(got, expect):
        assert all(isinstance(t, torch.Tensor) for t in a)
        assert [t.dtype for t in a] == [torch.int32, torch.int32, torch.float32]
        assert all(torch.equal(x, y) for x, y in zip(a, b))


@pytest.mark.parametrize("before, after", [((2, "fork"), (4, "spawn")), ((4, "fork"), (0, None))])
def test_resume_with_workers(path, before, after):
    whole = qt.BatchDataset(path, batch_size=16, seed=8)
    whole.set_epoch(1)
    expect = _run(whole, 0, None)

    ds = qt.BatchDataset(path, batch_size=16, seed=8)
    ds.set_epoch(1)
    got = []
    for b in _loader(ds, *before):
        got.append((b[0].tolist(), float(b[1].double().sum()), float(b[2].sum())))
        if len(got) == 9:
            break  # the workers have read ahead; only what was handed out counts
    state = ds.state_dict()
    assert state["start"] == 9

    again = qt.BatchDataset(path, batch_size=16, seed=8)
    again.load_state_dict(state)
    got += _run(again, *after)
    assert got == expect


@pytest.mark.parametrize("workers, method, mode", [(2, "fork", "memory"), (2, "fork", "file"),
                                                   (2, "spawn", "memory")])
def test_record_dataset_with_workers(path, workers, method, mode):
    ds = qt.RecordDataset(path, mode=mode)
    sampler = BatchSampler(qt.EpochSampler(ds, seed=2), 32, False)
    expect = qorv_dtio.open(path)
    expect.setup()
    order = expect.epoch_order(0, seed=2)
    loader = torch.utils.data.DataLoader(ds, batch_size=None, sampler=sampler, num_workers=workers,
                                         multiprocessing_context=method)
    got = np.concatenate([b[0][:, 0].numpy() for b in loader]).astype(np.int64)
    np.testing.assert_array_equal(got, order)


# One epoch over a large memory-mode dataset in a fresh interpreter; prints
# the most private memory (pages no other process maps) any of its
# DataLoader workers held.  A worker that copied the block would hold it
# all; one that shares it holds its own objects and a few batches.
_PRIVATE_RUN = r"""
import json, os, sys
import torch
from qorv_dtio import torch as qt

def private(pid):
    with open(f"/proc/{pid}/smaps_rollup") as f:
        return sum(int(l.split()[1]) * 1024 for l in f if l.startswith(("Private_Clean:", "Private_Dirty:")))

path, method = sys.argv[1], sys.argv[2]
ds = qt.BatchDataset(path, batch_size=256, seed=1, share_memory=method != "fork")
loader = qt.DataLoader(ds, num_workers=4, multiprocessing_context=method)
it = iter(loader)
seen = sum(len(b[0]) for b in [next(it) for _ in range(len(loader) // 2)])
most = max(private(w.process.pid) for w in it._pool.workers)
seen += sum(len(b[0]) for b in it)
print(json.dumps({"private": most, "seen": seen}))
"""


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_workers_share_the_block(tmp_path, method):
    if not os.path.exists("/proc/self/smaps_rollup"):
        pytest.skip("no smaps_rollup")
    n, n_in = 500_000, 240  # about 480 MB held by set-up
    x = np.empty((n, n_in), dtype=np.float32)
    x[:] = np.arange(n_in, dtype=np.float32)
    y = np.zeros((n, 2), dtype=np.float32)
    y[::2, 0] = y[1::2, 1] = 1
    path = tmp_path / "big.dio"
    qorv_dtio.from_numpy(str(path), x, y)
    del x, y
    out = subprocess.run([sys.executable, "-c", _PRIVATE_RUN, str(path), method], check=True,
                         capture_output=True, text=True).stdout
    result = json.loads(out.splitlines()[-1])
    assert result["seen"] == n
    block = os.path.getsize(path)
    print(f"{method}: a worker held {result['private'] / 2**20:.0f} MiB of its own beside a"
          f" {block / 2**20:.0f} MiB block")
    # A spawned worker imports torch afresh (its own 100-200 MiB), a forked
    # one shares even that; neither holds a copy of the block.
    assert result["private"] < block / 2
