"""BatchDataset over a set under torchrun with 2 ranks (gloo, localhost):
each rank gets its part of the set's global batches, the ones the same
split gives in one process, which for the records of one file split into
shards are that file's batches."""
import json
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("torch")
import torch.distributed  # noqa: E402
from qorv_dtio import torch as qt  # noqa: E402

import torch_data  # noqa: E402
from set_data import write_set  # noqa: E402

if not torch.distributed.is_available():
    pytest.skip("torch.distributed is not available", allow_module_level=True)

WORKER = Path(__file__).with_name("torchrun_worker.py")
N = 150


def test_two_ranks_over_a_set(tmp_path):
    x, y, lists = torch_data.make(tmp_path / "one.dio", N)
    data = write_set(tmp_path / "r.dioset", x, y, (1 << lists).astype(np.uint32), (50, 61, 39))
    out = tmp_path / "out"
    out.mkdir()
    command = torch_data.torchrun(2, out / "logs", WORKER, data.folder, out, "--epochs", 2, "--batch", 8,
                                  "--seed", 77, "--workers", 2, "--method", "fork")
    subprocess.run(command, check=True, timeout=120, stdout=subprocess.DEVNULL)
    for rank in range(2):
        with open(os.path.join(out, f"rank{rank}.json")) as f:
            got = json.load(f)["log"]["epochs"]
        for epoch in range(2):
            want = []
            for source in (data.folder, str(tmp_path / "one.dio")):
                ds = qt.BatchDataset(source, batch_size=8, seed=77, rank=rank, world_size=2)
                ds.set_epoch(epoch)
                want.append([b[0].tolist() for b in ds])
            assert got[epoch] == want[0] == want[1]
