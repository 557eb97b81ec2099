#!/usr/bin/python3
"""The Python package's benchmark of sets: one epoch over a set of shards
against the same records in one file, and against numpy.memmap per shard
gathering the same batches of global IDs, in one run.

Run it with an interpreter that sees the package and Debian's numpy:
`PYTHONPATH=<build>/python /usr/bin/python3 bench/python_set_bench.py`.

Every case is timed in each of --runs rounds beside its baselines (their
order alternating between rounds), and every ratio is the median over rounds
of that round's ratio.  The data stay in the page cache: the figures are
the cost of the package's work, not of the disk.
"""

import argparse
import os
import statistics
import sys
import tempfile

try:
    import numpy as np
except ImportError:
    sys.exit(f"python_set_bench: this interpreter ({sys.executable}) lacks numpy; "
             "run it with /usr/bin/python3 (Debian's python3-numpy)")
try:
    import qorv_dtio
except ImportError as e:
    sys.exit(f"python_set_bench: cannot import qorv_dtio ({e}); run it with PYTHONPATH=<build>/python")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench import clock, epoch_batches  # noqa: E402  (the file benchmark's timed epoch)


class ShardMaps:
    """Baseline only: a numpy user mapping each shard by the file's
    documented layout (flag word, inputs, outputs in each record) and
    gathering a batch of global IDs shard by shard into one array."""

    def __init__(self, folder, shards):
        self.firsts = np.array([s.first_id for s in shards], dtype=np.int64)
        self.inputs, self.outputs = [], []
        for s in shards:
            path = os.path.join(folder, s.path)
            with qorv_dtio.open(path) as d:
                h = d.header
            words = np.memmap(path, dtype=np.float32, mode="r", offset=h.data_offset,
                              shape=(h.n_records, h.rec_words))
            self.inputs.append(words[:, 1:1 + h.n_in])
            self.outputs.append(words[:, 1 + h.n_in:1 + h.n_in + h.n_out])
        self.n_in, self.n_out = self.inputs[0].shape[1], self.outputs[0].shape[1]

    def gather(self, ids):
        shard = np.searchsorted(self.firsts, ids, side="right") - 1
        x = np.empty((len(ids), self.n_in), np.float32)
        y = np.empty((len(ids), self.n_out), np.float32)
        for k in np.unique(shard):
            at = shard == k
            local = ids[at] - self.firsts[k]
            x[at] = self.inputs[k][local]
            y[at] = self.outputs[k][local]
        return x, y


def epoch_memmaps(maps, order, batch):
    t = clock()
    for i in range(0, len(order), batch):
        maps.gather(order[i:i + batch])
    return clock() - t


def write(folder, X, Y, shards):
    """The records as a set of `shards` shards in folder, and as one file
    (None when they do not fit one, below 2^31 bytes)."""
    os.makedirs(folder)
    cuts = np.linspace(0, len(X), shards + 1).astype(np.int64)
    names = []
    for k in range(shards):
        name = f"part-{k:05d}.dio"
        qorv_dtio.from_numpy(os.path.join(folder, name), X[cuts[k]:cuts[k + 1]], Y[cuts[k]:cuts[k + 1]])
        names.append(name.encode())
    qorv_dtio._core.write_manifest(os.fsencode(folder), names)
    if 44 + len(X) * 4 * (1 + X.shape[1] + Y.shape[1]) >= 1 << 31:
        return None
    one = folder + ".dio"
    qorv_dtio.from_numpy(one, X, Y)
    return one


def warm(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass


def check(s, maps, batch):
    # Once, outside the timing: the set's epoch delivers every record once,
    # and the baseline gathers the same records.
    order = s.epoch_order(0)
    if not np.array_equal(np.sort(order), np.arange(len(s))):
        sys.exit("python_set_bench: an epoch did not deliver every record once")
    ids, x, y = next(iter(s.batches(0, batch_size=batch, shuffle=True)))
    u, v = maps.gather(ids)
    if not (np.array_equal(x, u) and np.array_equal(y, v)):
        sys.exit("python_set_bench: the memmap baseline gathers other records than the set")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--records", type=int, default=1_000_000)
    p.add_argument("--inputs", type=int, default=100)
    p.add_argument("--outputs", type=int, default=10)
    p.add_argument("--shards", type=int, default=4)
    p.add_argument("--batch", type=int, default=256)
    p.add_argument("--runs", type=int, default=5, help="rounds (default 5)")
    p.add_argument("--modes", default="file,memory", help="comma-separated set-up modes: file, memory")
    p.add_argument("--dir", help="folder for the data (default: a temporary folder)")
    args = p.parse_args()
    modes = args.modes.split(",")
    if set(modes) - {"file", "memory"}:
        p.error("--modes takes file and memory")
    if min(args.records, args.runs, args.batch, args.shards) < 1 or args.shards > args.records:
        p.error("--records, --runs, --batch and --shards must be positive, --shards at most --records")

    rows = []
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qorv_set_bench_") as tmp:
        folder = os.path.join(tmp, "bench.dioset")
        rng = np.random.default_rng(7)
        X = rng.random((args.records, args.inputs), dtype=np.float32)
        Y = rng.random((args.records, args.outputs), dtype=np.float32)
        t = clock()
        one = write(folder, X, Y, args.shards)
        del X, Y
        shard_files = [os.path.join(folder, name) for name in sorted(os.listdir(folder)) if name.endswith(".dio")]
        size = sum(os.path.getsize(f) for f in shard_files)
        print(f"{args.records} records x {args.inputs} inputs, {args.outputs} outputs: {size / 1e6:.0f} MB, as "
              f"{args.shards} shards" + (" and as one file" if one else " (too large for one file: no one-file case)")
              + f", written in {clock() - t:.2f} s; batch {args.batch}; {args.runs} rounds")
        for mode in modes:
            s = qorv_dtio.open(folder)
            s.setup(mode, seed=3)
            d = qorv_dtio.open(one) if one else None
            if d is not None:
                d.setup(mode, seed=3)
            maps = ShardMaps(folder, s.shards)
            warm(([one] if one else []) + [os.path.join(folder, sh.path) for sh in s.shards])
            check(s, maps, args.batch)
            lib, single, ref = [], [], []
            for r in range(args.runs):
                order = s.epoch_order(0, epoch=r)  # drawn outside the timing, as the set draws its own
                cases = [lambda: lib.append(epoch_batches(s, args.batch, r)),
                         lambda: ref.append(epoch_memmaps(maps, order, args.batch))]
                if d is not None:
                    cases.insert(1, lambda: single.append(epoch_batches(d, args.batch, r)))
                for f in (cases if r % 2 == 0 else cases[::-1]):
                    f()
            med = statistics.median
            rows.append((f"{mode} epoch over {args.shards} shards, s.batches (s)", med(lib), ""))
            if d is not None:
                rows.append(("  the same records in one file, ds.batches (s)", med(single), ""))
            rows.append(("  numpy.memmap per shard, same batches (s)", med(ref), ""))
            if d is not None:
                rows.append(("  set / one file", med(a / b for a, b in zip(lib, single)), "x"))
            rows.append(("  set / memmap per shard", med(a / b for a, b in zip(lib, ref)), "x"))
            del maps
            s.close()
            if d is not None:
                d.close()

    w = max(len(r[0]) for r in rows)
    print(f"{'case':<{w}}  {'figure':>10}")
    for name, value, unit in rows:
        print(f"{name:<{w}}  {value:>9.3g}{unit:1}")


if __name__ == "__main__":
    main()
