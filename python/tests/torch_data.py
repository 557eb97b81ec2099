"""Small datasets for the PyTorch tests: record i has input 0 equal to i, so a
batch shows which records it holds, and one-hot outputs of class i % 3."""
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
