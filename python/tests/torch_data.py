"""Small datasets for the PyTorch tests: record i has input 0 equal to i, so a
batch shows which records it holds, and one-hot outputs of class i % 3."""
import socket
import sys

import numpy as np

import qorv_dtio


def list_of(i):
    """Lists by position: 7 in 10 train, 2 validate, 1 test."""
    r = i % 10
    return 0 if r < 7 else (1 if r < 9 else 2)


def make(path, n, n_in=5):
    x = np.arange(n * n_in, dtype=np.float32).reshape(n, n_in) / n_in
    x[:, 0] = np.arange(n)
    y = np.eye(3, dtype=np.float32)[np.arange(n) % 3]
    lists = [list_of(i) for i in range(n)]
    qorv_dtio.from_numpy(str(path), x, y, lists)
    return x, y, np.array(lists)


def batch_ids(batches):
    """The record IDs of each batch, as lists of ints."""
    return [b[0].tolist() for b in batches]


def torchrun(nproc, log_dir, *script_and_args, max_restarts=0):
    """The command that runs a script on nproc local ranks under torchrun.

    A port of its own rather than --standalone's fixed one, so that runs side
    by side do not meet; a short monitor interval, or each run lasts 5 s
    longer than its ranks.  --redirects/--tee 1 (stdout to the console and to
    log_dir): torch 1.13's launcher under Python 3.11 reads its default of 0
    as no value and stops."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return [sys.executable, "-m", "torch.distributed.run", "--nnodes", "1", "--nproc_per_node", str(nproc),
            "--master_addr", "127.0.0.1", "--master_port", str(port), "--monitor_interval", "0.2", "--redirects", "1", "--tee", "1",
            "--max_restarts", str(max_restarts), "--log_dir", str(log_dir), *map(str, script_and_args)]
