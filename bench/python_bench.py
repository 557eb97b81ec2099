#!/usr/bin/python3
"""The Python package's benchmark: epochs through qorv_dtio against what a
numpy or PyTorch user would write instead, over the same data, in one run.

Run it with an interpreter that sees the package and Debian's numpy and
PyTorch: the virtual environment the README installs into, or
`PYTHONPATH=<build>/python /usr/bin/python3 bench/python_bench.py`.

Every case is timed in each of --runs rounds, beside its baseline, and every
ratio is the median over rounds of that round's ratio, so that a burst of load
elsewhere spoils one round and not the figure. DataLoader worker processes
have a benchmark of their own: bench/python_worker_bench.py.
"""

import argparse
import gc
import os
import statistics
import sys
import tempfile
import time

try:
    import numpy as np
except ImportError:
    sys.exit(f"python_bench: this interpreter ({sys.executable}) lacks numpy; "
             "run it with /usr/bin/python3 (Debian's python3-numpy) or the package's virtual environment")
try:
    import qorv_dtio
except ImportError as e:
    sys.exit(f"python_bench: cannot import qorv_dtio ({e}); run it from the virtual environment the "
             "package is installed in, or with PYTHONPATH=<build>/python")


def clock():
    return time.perf_counter()


# ---------------------------------------------------------------- the cases
# Each returns the seconds one epoch (or one pass of calls) took.

def epoch_batches(ds, batch, epoch):
    t = clock()
    for _ in ds.batches(0, batch_size=batch, shuffle=True, epoch=epoch):
        pass
    return clock() - t


def check_epoch(ds, batch):
    # Once, outside the timing: an epoch delivers every record of list 0 once.
    ids = np.concatenate([b[0] for b in ds.batches(0, batch_size=batch, shuffle=True)])
    if not np.array_equal(np.sort(ids), np.arange(len(ds))):
        sys.exit("python_bench: an epoch did not deliver every record once")


def epoch_numpy(X, Y, batch, rng):
    # The numpy user's own loop: a fresh permutation, then one fancy-indexed
    # copy of each batch's rows of both arrays.
    t = clock()
    perm = rng.permutation(len(X))
    for i in range(0, len(perm), batch):
        idx = perm[i:i + batch]
        X[idx]
        Y[idx]
    return clock() - t


def epoch_tensor_loader(X, Y, batch, seed):
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    loader = DataLoader(TensorDataset(torch.from_numpy(X), torch.from_numpy(Y)), batch_size=batch,
                        shuffle=True, generator=torch.Generator().manual_seed(seed))
    t = clock()
    for _ in loader:
        pass
    return clock() - t


def calls_one_record(ds, count, epoch):
    it = iter(ds.batches(0, batch_size=1, shuffle=True, epoch=epoch))
    nxt = it.__next__
    t = clock()
    for _ in range(count):
        nxt()
    return (clock() - t) / count


def calls_numpy_one_record(X, Y, count, rng):
    perm = rng.permutation(len(X))
    t = clock()
    for i in range(count):
        idx = perm[i:i + 1]
        X[idx]
        Y[idx]
    return (clock() - t) / count


def memmap_arrays(path, header):
    # Baseline only: a numpy user mapping the file by its documented layout
    # (flag word, inputs, outputs in each record).
    words = np.memmap(path, dtype=np.float32, mode="r", offset=header.data_offset,
                      shape=(header.n_records, header.rec_words))
    return words[:, 1:1 + header.n_in], words[:, 1 + header.n_in:1 + header.n_in + header.n_out]


# ------------------------------------------------------------ /proc figures

def proc_kb(pid, name, key):
    """The kB figure of line key ("Pss:") of /proc/PID/name, 0 when gone."""
    try:
        with open(f"/proc/{pid}/{name}") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kb(pid):
    return proc_kb(pid, "smaps_rollup", "Pss:")


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # The command name is in parentheses and may hold spaces.
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                kids.append(int(name))
    return kids


def free_cores(seconds=0.5):
    """Cores idle over a short look, from /proc/stat (all cores of the
    machine, whichever this process may use)."""
    def sample():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return v[3] + v[4], sum(v)

    idle0, total0 = sample()
    time.sleep(seconds)
    idle1, total1 = sample()
    ncpu = os.cpu_count() or 1
    return ncpu * (idle1 - idle0) / max(1, total1 - total0)


# ------------------------------------------------------------------- report

class Table:
    def __init__(self):
        self.rows = []

    def add(self, name, value, unit, target, met):
        self.rows.append((name, value, unit, target, met))

    def print(self):
        w = max(len(r[0]) for r in self.rows)
        print(f"{'case':<{w}}  {'figure':>10}  {'target':<10} met")
        for name, value, unit, target, met in self.rows:
            mark = "" if met is None else ("yes" if met else "NO")
            print(f"{name:<{w}}  {value:>9.3g}{unit:1}  {target:<10} {mark}")


def ratios(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def median(v):
    return statistics.median(v)


def shape_arguments(p):
    """The data set's shape and the batch size, which the Python benchmarks share."""
    p.add_argument("--records", type=int, default=1_000_000)
    p.add_argument("--inputs", type=int, default=100)
    p.add_argument("--outputs", type=int, default=10)
    p.add_argument("--batch", type=int, default=256)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    shape_arguments(p)
    p.add_argument("--runs", type=int, default=5, help="rounds of the fast cases (default 5)")
    p.add_argument("--slow-runs", type=int, default=3,
                   help="rounds of the DataLoader(TensorDataset) case (default 3)")
    p.add_argument("--dir", help="folder for the data file (default: a temporary folder)")
    p.add_argument("--only", default="memory,file,calls",
                   help="comma-separated groups: memory, file, calls (the loader's workers: "
                        "bench/python_worker_bench.py)")
    args = p.parse_args()
    groups = set(args.only.split(","))
    unknown = groups - {"memory", "file", "calls"}
    if unknown:
        p.error(f"unknown group(s) {', '.join(sorted(unknown))}")
    if args.records < 1 or args.runs < 1 or args.slow_runs < 1 or args.batch < 1:
        p.error("--records, --runs, --slow-runs and --batch must be positive")

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qorv_bench_") as tmp:
        path = os.path.join(tmp, "bench.dio")
        rng = np.random.default_rng(7)
        X = rng.random((args.records, args.inputs), dtype=np.float32)
        Y = rng.random((args.records, args.outputs), dtype=np.float32)
        t = clock()
        qorv_dtio.from_numpy(path, X, Y)
        size = os.path.getsize(path)
        print(f"{args.records} records x {args.inputs} inputs, {args.outputs} outputs: "
              f"{size / 1e6:.0f} MB written in {clock() - t:.2f} s; batch {args.batch}; "
              f"{args.runs} rounds ({args.slow_runs} for the slow cases)")
        with open(path, "rb") as f:  # warm the page cache
            while f.read(1 << 24):
                pass
        table = Table()
        bench_rng = np.random.default_rng(11)

        if groups & {"memory", "calls"}:
            ds = qorv_dtio.open(path)
            ds.setup("memory", seed=3)
            check_epoch(ds, args.batch)
        if "memory" in groups:
            lib, ref, loader = [], [], []
            for r in range(args.runs):
                pair = [lambda: lib.append(epoch_batches(ds, args.batch, r)),
                        lambda: ref.append(epoch_numpy(X, Y, args.batch, bench_rng))]
                for f in (pair if r % 2 == 0 else pair[::-1]):
                    f()
                if r < args.slow_runs:
                    loader.append(epoch_tensor_loader(X, Y, args.batch, r))
            table.add("memory epoch, ds.batches (s)", median(lib), "", "", None)
            table.add("  numpy X[perm[i:i+B]] loop (s)", median(ref), "", "", None)
            table.add("  DataLoader(TensorDataset) (s)", median(loader), "", "", None)
            q = ratios(lib, ref)
            table.add("  ds.batches / numpy loop", q, "x", "<= 1.1", q <= 1.1)
            q = ratios(loader, lib[:len(loader)])
            table.add("  DataLoader / ds.batches", q, "x", ">= 10", q >= 10)

        if "file" in groups:
            dsf = qorv_dtio.open(path)
            dsf.setup("file", seed=3)
            check_epoch(dsf, args.batch)
            Xm, Ym = memmap_arrays(path, dsf.header)
            lib, ref = [], []
            for r in range(args.runs):
                pair = [lambda: lib.append(epoch_batches(dsf, args.batch, r)),
                        lambda: ref.append(epoch_numpy(Xm, Ym, args.batch, bench_rng))]
                for f in (pair if r % 2 == 0 else pair[::-1]):
                    f()
            table.add("file epoch, ds.batches (s)", median(lib), "", "", None)
            table.add("  numpy.memmap fancy indexing (s)", median(ref), "", "", None)
            q = ratios(lib, ref)
            table.add("  ds.batches / memmap", q, "x", "<= 1.5", q <= 1.5)
            del Xm, Ym
            dsf.close()

        if "calls" in groups:
            count = min(args.records, 500_000)
            lib, ref = [], []
            for r in range(args.runs):
                lib.append(calls_one_record(ds, count, r))
                ref.append(calls_numpy_one_record(X, Y, count, bench_rng))
            table.add("1-record batches, per call (us)", median(lib) * 1e6, "", "<= 2", median(lib) <= 2e-6)
            table.add("  numpy X[perm[i:i+1]], per call (us)", median(ref) * 1e6, "", "", None)

        if groups & {"memory", "calls"}:
            ds.close()
        del X, Y
        gc.collect()

    table.print()


if __name__ == "__main__":
    main()
