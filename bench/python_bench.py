#!/usr/bin/python3
"""The Python package's benchmark: epochs through qorv_dtio against what a
numpy or PyTorch user would write instead, over the same data, in one run.

Run it with an interpreter that sees the package and Debian's numpy and
PyTorch: the virtual environment the README installs into, or
`PYTHONPATH=<build>/python /usr/bin/python3 bench/python_bench.py`.

Every case is timed in each of --runs rounds, beside its baseline, and every
ratio is the median over rounds of that round's ratio, so that a burst of load
elsewhere spoils one round and not the figure. The loader cases run in child
processes of their own, so that their memory figures count only what a
training script holds.
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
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


# ---------------------------------------------------- loader child process

def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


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


def loader_child(args):
    """One training script's loader: an epoch timed, then an epoch during
    which the summed PSS of this process and its workers is sampled."""
    import torch.multiprocessing
    import qorv_dtio.torch as qt

    if args.sharing:
        torch.multiprocessing.set_sharing_strategy(args.sharing)

    class Transformed(qt.BatchDataset):
        # A stand-in for a per-batch transform that holds the processor
        # (augmentation, decoding): what workers are there to share.
        def __iter__(self):
            for b in super().__iter__():
                end = clock() + args.transform_ms / 1000
                while clock() < end:
                    pass
                yield b

    kind = Transformed if args.transform_ms > 0 else qt.BatchDataset
    data = kind(args.data, 0, batch_size=args.batch, seed=1, shuffle=True, mode="memory")
    gc.freeze()  # the objects made so far stay out of the workers' copy-on-write
    loader = qt.DataLoader(data, batch_size=None, num_workers=args.loader_child)
    data.set_epoch(0)
    t = clock()
    records = 0
    for b in loader:
        records += len(b[-1])
    seconds = clock() - t

    data.set_epoch(1)
    try:
        every = max(1, len(loader) // 8)
    except TypeError:  # a dataset without a length
        every = 64
    peak = 0
    me = os.getpid()
    for i, b in enumerate(loader):
        if i % every == every // 2:
            peak = max(peak, pss_kb(me) + sum(pss_kb(k) for k in children_of(me)))
    if peak == 0:
        peak = pss_kb(me)
    json.dump({"seconds": seconds, "records": records, "pss_kb": peak}, sys.stdout)


def run_loader_child(args, path, workers):
    extra = ["--sharing", args.sharing] if args.sharing else []
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--loader-child", str(workers),
                          "--data", path, "--batch", str(args.batch),
                          "--transform-ms", str(args.transform_ms)] + extra,
                         check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(out.stdout)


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


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--records", type=int, default=1_000_000)
    p.add_argument("--inputs", type=int, default=100)
    p.add_argument("--outputs", type=int, default=10)
    p.add_argument("--batch", type=int, default=256)
    p.add_argument("--runs", type=int, default=5, help="rounds of the fast cases (default 5)")
    p.add_argument("--slow-runs", type=int, default=3,
                   help="rounds of the DataLoader(TensorDataset) and worker cases (default 3)")
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--sharing", choices=("file_descriptor", "file_system"),
                   help="torch.multiprocessing sharing strategy of the loader cases (default: torch's)")
    p.add_argument("--transform-ms", type=float, default=0,
                   help="processor time each batch costs in the loader cases' workers (default 0)")
    p.add_argument("--dir", help="folder for the data file (default: a temporary folder)")
    p.add_argument("--only", default="memory,file,calls,loader",
                   help="comma-separated groups: memory, file, calls, loader")
    p.add_argument("--loader-child", type=int, help=argparse.SUPPRESS)
    p.add_argument("--data", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.loader_child is not None:
        return loader_child(args)
    groups = set(args.only.split(","))
    unknown = groups - {"memory", "file", "calls", "loader"}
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

        if "loader" in groups:
            free = free_cores()
            one, many, alone = [], [], []
            for r in range(args.slow_runs):
                runs = [lambda: one.append(run_loader_child(args, path, 1)),
                        lambda: many.append(run_loader_child(args, path, args.workers)),
                        lambda: alone.append(run_loader_child(args, path, 0))]
                for f in (runs if r % 2 == 0 else runs[::-1]):
                    f()
            k = args.workers
            rate = [m["records"] / m["seconds"] / (o["records"] / o["seconds"]) for m, o in zip(many, one)]
            q = median(rate)
            table.add(f"DataLoader over BatchDataset, {k} workers / 1 (throughput)", q, "x", ">= 3", q >= 3)
            table.add(f"  {k} workers, records/s", median(m["records"] / m["seconds"] for m in many), "", "", None)
            table.add("  1 worker, records/s", median(o["records"] / o["seconds"] for o in one), "", "", None)
            table.add("  no workers, records/s", median(a["records"] / a["seconds"] for a in alone), "", "", None)
            q = median(m["pss_kb"] / a["pss_kb"] for m, a in zip(many, alone))
            table.add(f"  PSS parent + {k} workers / one process", q, "x", "<= 1.2", q <= 1.2)
            table.add("  PSS one process (MB)", median(a["pss_kb"] for a in alone) / 1024, "", "", None)
            table.add(f"  PSS parent + {k} workers (MB)", median(m["pss_kb"] for m in many) / 1024, "", "", None)
            print(f"cores: {os.cpu_count()}, {len(os.sched_getaffinity(0))} usable by this process, "
                  f"about {free:.1f} idle before the loader cases")

    table.print()


if __name__ == "__main__":
    main()
