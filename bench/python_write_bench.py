#!/usr/bin/python3
"""Writing datasets and sets against what a numpy, Dask or shell user would
run instead, over the same arrays and bytes, in one run.

Run it with an interpreter that sees the package and Debian's numpy and
Dask: `PYTHONPATH=<build>/python /usr/bin/python3 bench/python_write_bench.py`
(`bash tools/bench.sh --python-write` builds and runs it).

Every case is timed in each of --runs rounds beside its baseline, the two
taking turns first, each writing a new file (the old one removed and the
machine's dirty pages written back first, outside the timing) into the page
cache with nothing synced unless the case says so; a ratio is the median
over rounds of that round's ratio (the rounds' range beside it):

- numpy: from_numpy against numpy.save of the same X and Y, at 1,000,000 x
  100 + 10 and 4,000,000 x 32 + 1 (x --scale); Writer.append of 4096
  records a call beside it;
- sync: from_numpy(sync=True) against numpy.save, os.fsync of both files
  and of their folder (the extra seconds over the unsynced write shown);
- dask: write_set of the 440 MB arrays (x --scale) held by a 4-worker
  LocalCluster against dask.array.to_npy_stack of the same arrays (sync off
  and on), and with --big the same at 4 GB in 4 shards;
- tool: dtio import of a CSV of 1,000,000 x 26 (x --scale), against
  --old-tool's import of the same file where given; dtio shard and join of
  the set from the numpy case against cp of the same bytes.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

try:
    import qorv_dtio
except ImportError as e:
    sys.exit(f"python_write_bench: cannot import qorv_dtio ({e}); run it with PYTHONPATH=<build>/python")

GROUPS = ("numpy", "sync", "dask", "tool")


def clock():
    return time.perf_counter()


def remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def timed(fn, *outputs):
    for p in outputs:
        remove(p)
    # Every case starts with no dirty pages waiting, so that one case's
    # write-back does not throttle the next.
    os.sync()
    t = clock()
    fn()
    return clock() - t


def rounds(runs, a, b):
    """(times of a, times of b) over runs rounds, a first in even rounds."""
    ta, tb = [], []
    for r in range(runs):
        if r % 2 == 0:
            ta.append(a())
            tb.append(b())
        else:
            tb.append(b())
            ta.append(a())
    return ta, tb


def ratio(ta, tb):
    return statistics.median(x / y for x, y in zip(ta, tb))


def spread(ta, tb):
    rs = sorted(x / y for x, y in zip(ta, tb))
    return f"{rs[0]:.2f}-{rs[-1]:.2f}"


class Report:
    def __init__(self):
        self.rows = []
        self.notes = []

    def add(self, case, ta, tb, baseline, most=None, least=None):
        """ta against tb; the target is a ratio of at most most (or at least
        least)."""
        r = ratio(ta, tb)
        target, met = "", ""
        if most is not None:
            target, met = f"<= {most:g}", "yes" if r <= most else "NO"
        elif least is not None:
            target, met = f">= {least:g}", "yes" if r >= least else "NO"
        self.rows.append((case, statistics.median(ta), baseline, statistics.median(tb), r, spread(ta, tb), target,
                          met))

    def note(self, text):
        self.notes.append(text)

    def print(self):
        w = max([len(r[0]) for r in self.rows] + [4])
        b = max([len(r[2]) for r in self.rows] + [8])
        print(f"{'case':<{w}}  {'s':>7}  {'baseline':<{b}}  {'s':>7}  {'ratio':>6}  {'rounds':<11} {'target':<8} met")
        for case, sa, base, sb, r, sp, target, met in self.rows:
            print(f"{case:<{w}}  {sa:7.3f}  {base:<{b}}  {sb:7.3f}  {r:6.2f}  {sp:<11} {target:<8} {met}")
        for text in self.notes:
            print(text)


def arrays(n, n_in, n_out, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, n_in), dtype=np.float32), rng.standard_normal((n, n_out), dtype=np.float32))


def numpy_save(folder, X, Y, sync=False):
    paths = [os.path.join(folder, "x.npy"), os.path.join(folder, "y.npy")]
    for p, a in zip(paths, (X, Y)):
        with open(p, "wb") as f:
            np.save(f, a)
            if sync:
                f.flush()
                os.fsync(f.fileno())
    if sync:
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    return paths


def append_all(path, X, Y, per_call):
    with qorv_dtio.create(path, X.shape[1], Y.shape[1]) as w:
        for i in range(0, len(X), per_call):
            w.append(X[i:i + per_call], Y[i:i + per_call])


def group_numpy(args, work, report, sizes):
    for n, n_in, n_out in sizes:
        X, Y = arrays(n, n_in, n_out, 1)
        name = f"{n:,} x {n_in} + {n_out}"
        out = os.path.join(work, "a.dio")
        npy = [os.path.join(work, "x.npy"), os.path.join(work, "y.npy")]
        if "numpy" in args.groups:
            ta, tb = rounds(args.runs, lambda: timed(lambda: qorv_dtio.from_numpy(out, X, Y), out),
                            lambda: timed(lambda: numpy_save(work, X, Y), *npy))
            report.add(f"from_numpy {name}", ta, tb, "numpy.save", 1.5)
            ta, tb = rounds(args.runs, lambda: timed(lambda: append_all(out, X, Y, 4096), out),
                            lambda: timed(lambda: numpy_save(work, X, Y), *npy))
            report.add(f"Writer.append(4096 a call) {name}", ta, tb, "numpy.save")
        if n_in == 100:
            sync_case(args, work, report, X, Y, name)
        for p in [out] + npy:
            remove(p)


def sync_case(args, work, report, X, Y, name):
    if "sync" not in args.groups:
        return
    out = os.path.join(work, "a.dio")
    npy = [os.path.join(work, "x.npy"), os.path.join(work, "y.npy")]
    ta, tb = rounds(args.runs, lambda: timed(lambda: qorv_dtio.from_numpy(out, X, Y, sync=True), out),
                    lambda: timed(lambda: numpy_save(work, X, Y, sync=True), *npy))
    report.add(f"from_numpy(sync=True) {name}", ta, tb, "numpy.save + fsync")
    plain = [timed(lambda: qorv_dtio.from_numpy(out, X, Y), out) for _ in range(args.runs)]
    report.note(f"sync's extra time, {name}: "
                f"{statistics.median(ta) - statistics.median(plain):.3f} s over from_numpy unsynced "
                f"({statistics.median(plain):.3f} s); numpy.save + fsync: {statistics.median(tb):.3f} s")


def group_dask(args, work, report):
    import dask.array as da
    from dask.distributed import Client, LocalCluster, wait

    from qorv_dtio.dask import write_set

    n = int(1_000_000 * args.scale)
    cases = [(f"{n * 440 / 1e6:.3g} MB", n, 4)]
    if args.big:
        n = int(9_300_000 * args.scale)
        cases.append((f"{n * 440 / 1e9:.3g} GB", n, 4))
    with LocalCluster(n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None,
                      local_directory=os.path.join(work, "dask-workers")) as cluster, \
            Client(cluster) as client:
        for label, n, parts in cases:
            chunk = -(-n // parts)
            rs = da.random.RandomState(1)
            X = rs.standard_normal((n, 100), chunks=(chunk, 100)).astype(np.float32).persist()
            Y = rs.standard_normal((n, 10), chunks=(chunk, 10)).astype(np.float32).persist()
            wait([X, Y])
            out, sx, sy = (os.path.join(work, p) for p in ("w.dioset", "sx", "sy"))

            def stack(sync):
                da.to_npy_stack(sx, X, axis=0)
                da.to_npy_stack(sy, Y, axis=0)
                if sync:  # what write_set's sync does: every file, then the folders
                    for folder in (sx, sy):
                        for name in sorted(os.listdir(folder)) + [""]:
                            fd = os.open(os.path.join(folder, name) if name else folder, os.O_RDONLY)
                            os.fsync(fd)
                            os.close(fd)

            for sync in (False, True):
                ta, tb = rounds(args.runs,
                                lambda: timed(lambda: write_set((X, Y), out, sync=sync, shard_records=chunk), out),
                                lambda: timed(lambda: stack(sync), sx, sy))
                report.add(f"write_set {label}, 4 workers, sync={sync}", ta, tb, "to_npy_stack" +
                           (" + fsync" if sync else ""), None if sync else 1.5)
            for p in (out, sx, sy):
                remove(p)
            del X, Y
            client.run(lambda: __import__("gc").collect())


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def group_tool(args, work, report):
    tool = args.tool
    if not tool:
        report.note("tool: skipped, no dtio tool (--tool or QORV_DTIO_TOOL)")
        return
    n = int(1_000_000 * args.scale)
    csv = os.path.join(work, "in.csv")
    a = np.random.default_rng(1).standard_normal((n, 26)).astype(np.float32)
    np.savetxt(csv, a, fmt="%.9g", delimiter=",")
    del a
    out = os.path.join(work, "c.dio")
    imp = [csv, out, "--inputs", "1-25", "--outputs", "26"]
    if args.old_tool:
        # The old tool's time over the new one's: the speed-up.
        ta, tb = rounds(args.runs, lambda: timed(lambda: run([args.old_tool, "import"] + imp), out, out + ".json"),
                        lambda: timed(lambda: run([tool, "import"] + imp), out, out + ".json"))
        report.add(f"--old-tool's import {n:,} x 26", ta, tb, "dtio import", least=1.3)
    else:
        t = [timed(lambda: run([tool, "import"] + imp), out, out + ".json") for _ in range(args.runs)]
        report.note(f"dtio import {n:,} x 26: {statistics.median(t):.3f} s (no --old-tool to compare)")
    remove(csv)
    remove(out)
    remove(out + ".json")
    # shard and join of a 440 MB file against cp of the same bytes.
    X, Y = arrays(int(1_000_000 * args.scale), 100, 10, 2)
    src = os.path.join(work, "src.dio")
    qorv_dtio.from_numpy(src, X, Y)
    del X, Y
    sset, joined, copy = (os.path.join(work, p) for p in ("s.dioset", "j.dio", "cp.dio"))
    size = os.path.getsize(src)
    shard = [tool, "shard", src, sset, "--shard-size", str(-(-size // 6) + 4096), "--no-sync"]
    ta, tb = rounds(args.runs, lambda: timed(lambda: run(shard), sset),
                    lambda: timed(lambda: run(["cp", src, copy]), copy))
    report.add("dtio shard --no-sync (6 shards)", ta, tb, "cp", 1.2)
    ta, tb = rounds(args.runs, lambda: timed(lambda: run([tool, "join", sset, joined]), joined),
                    lambda: timed(lambda: run(["cp", src, copy]), copy))
    report.add("dtio join (6 shards, checked)", ta, tb, "cp", 1.2)
    for p in (src, sset, joined, copy):
        remove(p)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--runs", type=int, default=3, help="rounds of each case (default 3)")
    p.add_argument("--scale", type=float, default=1.0, help="record counts times this (default 1)")
    p.add_argument("--only", default=",".join(GROUPS), help="comma-separated groups: " + ", ".join(GROUPS))
    p.add_argument("--big", action="store_true", help="the dask case at 4 GB as well")
    p.add_argument("--tool", default=os.environ.get("QORV_DTIO_TOOL"), help="the dtio tool (default $QORV_DTIO_TOOL)")
    p.add_argument("--old-tool", help="an older dtio tool to compare dtio import with")
    p.add_argument("--dir", help="folder for the data (default: a temporary folder)")
    args = p.parse_args()
    args.groups = set(args.only.split(","))
    unknown = args.groups - set(GROUPS)
    if unknown:
        p.error(f"unknown group(s) {', '.join(sorted(unknown))}")
    if args.runs < 1 or args.scale <= 0:
        p.error("--runs and --scale must be positive")
    report = Report()
    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qorv-write-bench-") as work:
        if "numpy" in args.groups or "sync" in args.groups:
            sizes = [(int(1_000_000 * args.scale), 100, 10), (int(4_000_000 * args.scale), 32, 1)]
            if "numpy" not in args.groups:
                sizes = sizes[:1]
            group_numpy(args, work, report, sizes)
        if "dask" in args.groups:
            group_dask(args, work, report)
        if "tool" in args.groups:
            group_tool(args, work, report)
    report.print()


if __name__ == "__main__":
    main()
