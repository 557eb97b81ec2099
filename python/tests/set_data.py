"""Sets for the tests: records written by from_numpy, split into shards at
given record counts, with the manifest written by the set library."""
import os
from dataclasses import dataclass

import numpy as np

import qorv_dtio


@dataclass
class SetData:
    folder: str
    X: np.ndarray      # every record's inputs, in global ID order
    Y: np.ndarray
    flags: np.ndarray
    sizes: tuple       # records per shard
    names: tuple       # shard file names, in manifest order

    def ids(self, k):
        """Global IDs of list k (0-3) in file order, int64."""
        if k == 3:
            return np.concatenate([self.ids(0), self.ids(1)])
        return np.flatnonzero(self.flags & (1 << k)).astype(np.int64)


def mixed_flags(n):
    """Every kind of membership: lists 0, 1, 2, none, two lists."""
    return np.array([1, 1, 2, 1, 4, 1, 3, 0, 1, 2, 5, 1], dtype=np.uint32)[np.arange(n) % 12]


def write_set(folder, X, Y, flags, sizes):
    """Shards of the given sizes (in records) holding X, Y, flags in order."""
    assert sum(sizes) == len(X)
    os.makedirs(folder, exist_ok=True)
    names, at = [], 0
    for k, n in enumerate(sizes):
        name = f"part-{k:03d}.dio"
        qorv_dtio.from_numpy(os.path.join(folder, name), X[at:at + n], Y[at:at + n], flags=flags[at:at + n])
        names.append(name)
        at += n
    qorv_dtio._core.write_manifest(os.fsencode(folder), [n.encode() for n in names])
    return SetData(str(folder), np.asarray(X), np.asarray(Y, dtype=np.float32), np.asarray(flags, np.uint32),
                   tuple(sizes), tuple(names))


def make_set(folder, sizes, *, n_in=3, n_out=2, seed=0, classes=True, flags=None):
    """A set of sum(sizes) records: random inputs, one-hot outputs of n_out
    classes (or random floats), mixed list memberships."""
    n = sum(sizes)
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, n_in)).astype(np.float32)
    if classes:
        Y = np.eye(n_out, dtype=np.float32)[rng.integers(0, n_out, n)]
    else:
        Y = rng.random((n, n_out)).astype(np.float32)
    return write_set(folder, X, Y, mixed_flags(n) if flags is None else flags, sizes)


SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "sample.csv")


def sample_records():
    """examples/sample.csv as arrays: inputs (width, height, depth, weight),
    the kind as a one-hot code (classes in order of first appearance) and
    the list as flag words; None when the file is not beside the tests."""
    import csv
    if not os.path.exists(SAMPLE):
        return None
    with open(SAMPLE, newline="") as f:
        rows = list(csv.DictReader(f))
    X = np.array([[float(r[c]) for c in ("width", "height", "depth", "weight")] for r in rows], dtype=np.float32)
    kinds = list(dict.fromkeys(r["kind"] for r in rows))
    Y = np.eye(len(kinds), dtype=np.float32)[[kinds.index(r["kind"]) for r in rows]]
    bit = {"train": 1, "validate": 2, "test": 4}
    flags = np.array([bit[r["list"]] for r in rows], dtype=np.uint32)
    return X, Y, flags
