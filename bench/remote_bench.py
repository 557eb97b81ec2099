"""Epochs of a set at a URL (nginx on 127.0.0.1, Debian's nginx-light)
against the same epochs over the local set, in one run.

    PYTHONPATH=build/release/python /usr/bin/python3 bench/remote_bench.py [--shard-mb 1024] [--shards 4]

A set of SHARDS shards of about SHARD_MB MiB (100 float32 inputs and 10
outputs a record, list 0 all of it) is written under --data (default
build/bench-remote), served by nginx, and read in batches of 256 in file
mode, the way a training loop reads it (DatasetSet.batches / the streamed
iterator, no per-batch work).  Each figure pays what a job pays: opening
the set, its set-up (and for a URL the manifest and every fetch), one epoch.

- first: the first epoch from the URL into an empty cache (the whole set
  fits it) / the same epoch over the local set;
- later: an epoch from the URL whose shards the cache holds / local;
- shards0, shards1: order "shards", window 1, through a cache of two
  windows (two shards), epochs 0 and 1 / the same epochs over the local set
  in that order.

Every figure starts after os.sync(): the writeback of what an earlier one
wrote to the disk is not timed in the next.

Prints one `ratio NAME VALUE` line per figure (goals: first <= 1.5, later
<= 1.1, shards <= 1.5) and removes everything it wrote unless --keep.
"""
import argparse
import os
import shutil
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python", "tests"))

import qorv_dtio  # noqa: E402
import web_server  # noqa: E402

N_IN, N_OUT, BATCH = 100, 10, 256


def write_set(folder, shards, shard_mb):
    per = shard_mb * (1 << 20) // (4 * (1 + N_IN + N_OUT))
    os.makedirs(folder, exist_ok=True)
    names = []
    rng = np.random.default_rng(1)
    for k in range(shards):
        name = f"part-{k:05d}.dio"
        x = rng.standard_normal((per, N_IN), dtype=np.float32)
        y = np.eye(N_OUT, dtype=np.float32)[rng.integers(0, N_OUT, per)]
        qorv_dtio.from_numpy(os.path.join(folder, name), x, y)
        del x, y
        names.append(name)
    qorv_dtio._core.write_manifest(os.fsencode(folder), [n.encode() for n in names])


def epoch(s, **kw):
    n = 0
    for ids, _x, _y in s.batches(0, BATCH, seed=7, **kw):
        n += len(ids)
    return n


def timed(fn):
    # Each figure starts with no dirty page of an earlier one being written
    # back under it (the disk is not what is measured).
    os.sync()
    t = time.perf_counter()
    n = fn()
    return time.perf_counter() - t, n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", default=os.path.join(HERE, "..", "build", "bench-remote"))
    ap.add_argument("--shards", type=int, default=4)
    ap.add_argument("--shard-mb", type=int, default=1024)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    data = os.path.abspath(args.data)
    www, cache = os.path.join(data, "www"), os.path.join(data, "cache")
    folder = os.path.join(www, "b.dioset")
    try:
        if not os.path.exists(os.path.join(folder, "manifest.json")):
            print(f"writing {args.shards} shards of {args.shard_mb} MiB into {folder}", flush=True)
            write_set(folder, args.shards, args.shard_mb)
        with web_server.nginx(www, os.path.join(data, "nginx"), tls=False) as (http, _https, _cert):
            url = http + "/b.dioset"
            size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
            biggest = max(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder) if f.endswith(".dio"))

            def local(**kw):
                def run():
                    with qorv_dtio.open(folder) as s:
                        s.setup(mode="file")
                        return epoch(s, epoch=kw.pop("epoch", 0), **kw)
                return run

            def remote(limit=None, **kw):
                def run():
                    with qorv_dtio.open(url, cache_dir=cache, cache_limit=limit) as s:
                        s.setup(mode="file")
                        return epoch(s, epoch=kw.pop("epoch", 0), **kw)
                return run

            shutil.rmtree(cache, ignore_errors=True)
            figures = {}
            t_local, n = timed(local())
            t_first, n1 = timed(remote())
            t_later, n2 = timed(remote())
            t_local2, _ = timed(local())
            assert n == n1 == n2
            base = min(t_local, t_local2)
            figures["first"] = t_first / base
            figures["later"] = t_later / base
            print(f"set {size / 2**30:.2f} GiB, {n} records; local epoch {base:.2f} s, first from the URL "
                  f"{t_first:.2f} s, later {t_later:.2f} s", flush=True)
            shutil.rmtree(cache, ignore_errors=True)
            limit = 2 * biggest + (1 << 20)
            for e in (0, 1):
                kw = {"order": "shards", "window": 1, "epoch": e}
                t_l, _ = timed(local(**kw))
                t_r, _ = timed(remote(limit, **kw))
                figures[f"shards{e}"] = t_r / t_l
                print(f"order shards, window 1, cache of two windows ({limit} bytes), epoch {e}: local "
                      f"{t_l:.2f} s, URL {t_r:.2f} s", flush=True)
            for name, value in figures.items():
                print(f"ratio {name} {value:.3f}")
    finally:
        if not args.keep:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
