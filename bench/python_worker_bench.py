#!/usr/bin/python3
"""qorv_dtio.torch's DataLoader workers against no workers, in one run.

Run it with an interpreter that sees the package and Debian's numpy and
PyTorch: `PYTHONPATH=<build>/python /usr/bin/python3
bench/python_worker_bench.py`, or from the package's virtual environment.

Every figure comes from a fresh child process (a training script of its
own), and every ratio is the median over --runs rounds of that round's
ratio to its baseline, the cases of a round taking their turns in an order
that alternates between rounds:

- plain: epochs with no per-batch work, in memory and file mode, through
  DataLoader(BatchDataset) with 2, 4 and 8 fork workers against none (a
  fresh loader each epoch, so worker start is counted, as torch's default
  is), and the same epochs with persistent workers;
- transform: a busy per-batch transform of --transform-ms in the workers,
  W workers against 1 (only W for which W + 1 cores were idle);
- pss: the summed PSS (/proc/PID/smaps_rollup) of the main process and 8
  fork workers during an epoch, against one process without workers; beside
  it torch's own DataLoader over a TensorDataset with 8 workers, and spawn
  workers over a block set up with share_memory=True (how much of the block
  each maps);
- epochs: 30 epochs of a tiny set with 0, 2 and 4 workers, fresh workers
  each epoch against persistent ones.
"""

import argparse
import functools
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import qorv_dtio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench import (Table, children_of, clock, free_cores, median, proc_kb, pss_kb,  # noqa: E402
                          shape_arguments)

GROUPS = ("plain", "transform", "pss", "epochs")


def busy(ms, batch):
    """A per-batch transform that holds the processor for ms milliseconds."""
    end = clock() + ms / 1000
    while clock() < end:
        pass
    return batch


def shmem_kb(pid):
    """Resident pages of shared memory (the mapped block, slots) of pid."""
    return proc_kb(pid, "status", "RssShmem:")


# ------------------------------------------------------------------ child processes

def child(args):
    """One training script: --epochs epochs through a loader, timed; the
    summed PSS sampled during the last one."""
    import torch
    from qorv_dtio import torch as qt

    job = json.loads(args.child)
    workers, method = job["workers"], job.get("method", "fork")
    transform = functools.partial(busy, job["transform_ms"]) if job.get("transform_ms") else None
    if job.get("peer"):
        # torch's own loader over in-memory tensors, batches of indices drawn
        # by a sampler: what a PyTorch user writes without this package.
        from torch.utils.data import BatchSampler, DataLoader, RandomSampler, TensorDataset
        X, Y = qorv_dtio.to_numpy(job["data"])
        ds = TensorDataset(torch.from_numpy(X), torch.from_numpy(Y))
        sampler = BatchSampler(RandomSampler(ds), job["batch"], drop_last=False)
        make = functools.partial(DataLoader, ds, batch_size=None, sampler=sampler, num_workers=workers,
                                 multiprocessing_context=method if workers else None)
        loaders = [make() for _ in range(job["epochs"])]
        dataset = None
    else:
        dataset = qt.BatchDataset(job["data"], batch_size=job["batch"], seed=1, mode=job["mode"],
                                  transform=transform, share_memory=job.get("share"))
        options = dict(num_workers=workers, multiprocessing_context=method if workers else None)
        if job.get("persistent") and workers:
            shared = qt.DataLoader(dataset, persistent_workers=True, **options)
            loaders = [shared] * job["epochs"]
        else:
            loaders = [qt.DataLoader(dataset, **options) for _ in range(job["epochs"])]
    seconds, records, peak, shmem = [], 0, 0, 0
    me = os.getpid()
    for epoch, loader in enumerate(loaders):
        if dataset is not None:
            dataset.set_epoch(epoch)
        last = epoch == len(loaders) - 1 and job.get("pss")
        every = max(1, len(loader) // 6) if last else 0
        t = clock()
        for i, b in enumerate(loader):
            records += len(b[-1])
            if every and i % every == every // 2:
                kids = children_of(me)
                peak = max(peak, pss_kb(me) + sum(pss_kb(k) for k in kids))
                shmem = max([shmem] + [shmem_kb(k) for k in kids])
        seconds.append(clock() - t)
    json.dump({"seconds": seconds, "records": records, "pss_kb": peak or pss_kb(me), "shmem_kb": shmem},
              sys.stdout)


def run_child(**job):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                         check=True, stdout=subprocess.PIPE, text=True)
    return json.loads(out.stdout)


def rate(result, skip_first=False):
    """Records per second over the epochs (the first left out: persistent
    workers start there)."""
    secs = result["seconds"][1:] if skip_first and len(result["seconds"]) > 1 else result["seconds"]
    per_epoch = result["records"] / len(result["seconds"])
    return per_epoch * len(secs) / sum(secs)


def rounds(runs, cases):
    """Runs each case (a name -> thunk) once per round, forward in even
    rounds and backward in odd ones; name -> list of results."""
    names = list(cases)
    out = {n: [] for n in names}
    for r in range(runs):
        for n in (names if r % 2 == 0 else names[::-1]):
            out[n].append(cases[n]())
    return out


# ------------------------------------------------------------------------- groups

def group_plain(args, path, table, counts):
    for mode in ("memory", "file"):
        cases = {}
        for w in [0] + counts:
            cases[w] = functools.partial(run_child, data=path, batch=args.batch, mode=mode, workers=w, epochs=2)
            if w:
                cases[f"{w}p"] = functools.partial(run_child, data=path, batch=args.batch, mode=mode, workers=w,
                                                   epochs=4, persistent=True)
        got = rounds(args.runs, cases)
        base = [rate(g) for g in got[0]]
        table.add(f"{mode} mode, no workers (M records/s)", median(base) / 1e6, "", "", None)
        for w in counts:
            q = median(rate(g) / b for g, b in zip(got[w], base))
            table.add(f"  {w} workers / none (fresh workers each epoch)", q, "x", ">= 0.8", q >= 0.8)
            q = median(rate(g, skip_first=True) / b for g, b in zip(got[f"{w}p"], base))
            table.add(f"  {w} persistent workers / none (later epochs)", q, "x", "", None)


def group_transform(args, path, table, counts):
    free = free_cores()
    usable = [w for w in counts if w + 1 <= free + 0.5]
    if 1 not in usable:
        usable = [1] + usable
    cases = {w: functools.partial(run_child, data=path, batch=args.batch, mode="memory", workers=w, epochs=1,
                                  transform_ms=args.transform_ms) for w in usable}
    got = rounds(args.runs, cases)
    one = [rate(g) for g in got[1]]
    table.add(f"{args.transform_ms:g} ms transform, 1 worker (records/s)", median(one), "", "", None)
    for w in usable:
        if w == 1:
            continue
        q = median(rate(g) / o for g, o in zip(got[w], one))
        target = 0.7 * w
        table.add(f"  {w} workers / 1", q, "x", f">= {target:g}", q >= target)
    skipped = sorted(set(counts) - set(usable))
    if skipped:
        print(f"transform: {', '.join(map(str, skipped))} workers left out: about {free:.1f} cores were idle")


def group_pss(args, path, table, counts):
    k = max(counts)
    cases = {
        "alone": functools.partial(run_child, data=path, batch=args.batch, mode="memory", workers=0, epochs=1,
                                   pss=True),
        "fork": functools.partial(run_child, data=path, batch=args.batch, mode="memory", workers=k, epochs=1,
                                  pss=True),
        "peer_alone": functools.partial(run_child, data=path, batch=args.batch, workers=0, epochs=1, pss=True,
                                        peer=True),
        "peer": functools.partial(run_child, data=path, batch=args.batch, workers=k, epochs=1, pss=True,
                                  peer=True),
        "spawn": functools.partial(run_child, data=path, batch=args.batch, mode="memory", workers=2, epochs=1,
                                   pss=True, method="spawn", share=True),
    }
    got = rounds(args.slow_runs, cases)
    q = median(f["pss_kb"] / a["pss_kb"] for f, a in zip(got["fork"], got["alone"]))
    table.add(f"PSS, main + {k} fork workers / one process", q, "x", "<= 1.1", q <= 1.1)
    table.add("  one process (MB)", median(a["pss_kb"] for a in got["alone"]) / 1024, "", "", None)
    q = median(f["pss_kb"] / a["pss_kb"] for f, a in zip(got["peer"], got["peer_alone"]))
    table.add(f"  torch's DataLoader(TensorDataset), {k} workers / one process", q, "x", "", None)
    size = os.path.getsize(path) / 1024
    q = median(s["shmem_kb"] / size for s in got["spawn"])
    table.add("  spawn workers, share_memory=True: block mapped / file size", q, "x", "~ 1", None)
    q = median(s["pss_kb"] / a["pss_kb"] for s, a in zip(got["spawn"], got["alone"]))
    table.add("  main + 2 spawn workers / one process", q, "x", "", None)


def group_epochs(args, tmp, table):
    small = os.path.join(tmp, "small.dio")
    X = np.random.default_rng(3).random((3000, 8), dtype=np.float32)
    qorv_dtio.from_numpy(small, X, np.eye(2, dtype=np.float32)[np.arange(3000) % 2])
    cases = {0: functools.partial(run_child, data=small, batch=64, mode="memory", workers=0, epochs=30)}
    for w in (2, 4):
        cases[w] = functools.partial(run_child, data=small, batch=64, mode="memory", workers=w, epochs=30)
        cases[f"{w}p"] = functools.partial(run_child, data=small, batch=64, mode="memory", workers=w, epochs=30,
                                           persistent=True)
    got = rounds(args.runs, cases)
    table.add("30 tiny epochs, no workers (s)", median(sum(g["seconds"]) for g in got[0]), "", "", None)
    for w in (2, 4):
        table.add(f"  {w} workers, fresh each epoch (s)", median(sum(g["seconds"]) for g in got[w]), "", "", None)
        table.add(f"  {w} persistent workers (s)", median(sum(g["seconds"]) for g in got[f"{w}p"]), "", "", None)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    shape_arguments(p)
    p.add_argument("--runs", type=int, default=3, help="rounds of every case (default 3)")
    p.add_argument("--slow-runs", type=int, default=2, help="rounds of the PSS group (default 2)")
    p.add_argument("--workers", default="2,4,8", help="worker counts, comma-separated (default 2,4,8)")
    p.add_argument("--transform-ms", type=float, default=1.0, help="the transform group's cost per batch")
    p.add_argument("--dir", help="folder for the data (default: a temporary folder)")
    p.add_argument("--only", default=",".join(GROUPS), help="comma-separated groups: " + ", ".join(GROUPS))
    p.add_argument("--child", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)
    groups = args.only.split(",")
    if set(groups) - set(GROUPS):
        p.error(f"unknown group(s): {', '.join(sorted(set(groups) - set(GROUPS)))}")
    counts = sorted({int(w) for w in args.workers.split(",")})
    if not counts or counts[0] < 1 or args.runs < 1 or args.slow_runs < 1:
        p.error("--workers, --runs and --slow-runs must be positive")

    with tempfile.TemporaryDirectory(dir=args.dir, prefix="qorv_worker_bench_") as tmp:
        path = os.path.join(tmp, "bench.dio")
        rng = np.random.default_rng(7)
        X = rng.random((args.records, args.inputs), dtype=np.float32)
        Y = np.eye(args.outputs, dtype=np.float32)[rng.integers(0, args.outputs, args.records)]
        qorv_dtio.from_numpy(path, X, Y)
        del X, Y
        with open(path, "rb") as f:  # the page cache warm for every case
            while f.read(1 << 24):
                pass
        print(f"{args.records} records x {args.inputs} inputs, {args.outputs} outputs "
              f"({os.path.getsize(path) / 1e6:.0f} MB), batch {args.batch}, {args.runs} rounds; "
              f"{os.cpu_count()} cores, about {free_cores():.1f} idle")
        table = Table()
        if "plain" in groups:
            group_plain(args, path, table, counts)
        if "transform" in groups:
            group_transform(args, path, table, [1] + counts)
        if "pss" in groups:
            group_pss(args, path, table, counts)
        if "epochs" in groups:
            group_epochs(args, tmp, table)
    table.print()


if __name__ == "__main__":
    main()
