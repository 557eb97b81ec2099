#!/usr/bin/python3
"""Writing a set from CSV files on a local Dask cluster with 1, 2 and 4
worker processes (dask.dataframe.read_csv -> qorv_dtio.dask.write_set),
against `dtio import` run once per CSV file by the shell with the same
parallelism (xargs -P N).  Reports seconds, the set's MB/s, the speed-up
over one worker and the ratio of the cluster's time to the shell's.

The CSV files (float columns) are generated in a temporary folder under
--dir and removed at the end, with everything written from them.

    PYTHONPATH=build/rel/python /usr/bin/python3 bench/dask_bench.py \\
        --set-mb 2048 --tool build/rel/bin/dtio
"""

import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--set-mb", type=float, default=2048, help="size of the set written (MB, 2^20 bytes)")
    p.add_argument("--files", type=int, default=8, help="CSV files (default 8)")
    p.add_argument("--inputs", type=int, default=16, help="input columns (default 16)")
    p.add_argument("--outputs", type=int, default=4, help="output columns (default 4)")
    p.add_argument("--workers", default="1,2,4", help="worker processes to time (default 1,2,4)")
    p.add_argument("--blocksize", default="64MB", help="read_csv's blocksize: one partition each")
    p.add_argument("--tool", help="the dtio tool for the shell's baseline (left out without it)")
    p.add_argument("--dir", default=None, help="folder for the temporary data (default: the system's)")
    return p.parse_args()


def generate(folder, files, rows, n_in, n_out):
    """files CSV files of rows rows each: a header, then float values (a
    block of random rows repeated, so that generating is cheap)."""
    rng = np.random.default_rng(1)
    block = rng.standard_normal((min(rows, 20000), n_in + n_out)) * 100
    text = "\n".join(",".join(f"{v:.5f}" for v in row) for row in block) + "\n"
    header = ",".join([f"x{i}" for i in range(n_in)] + [f"y{i}" for i in range(n_out)]) + "\n"
    paths = []
    for k in range(files):
        path = os.path.join(folder, f"data{k}.csv")
        with open(path, "w") as f:
            f.write(header)
            left = rows
            while left >= block.shape[0]:
                f.write(text)
                left -= block.shape[0]
            if left:
                f.write("\n".join(text.split("\n", left)[:left]) + "\n")
        paths.append(path)
    return paths


def time_dask(paths, out, workers, n_in, n_out, blocksize):
    import dask.dataframe as dd
    import distributed
    import qorv_dtio.dask as qd

    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=":0", silence_logs=40,
                                  local_directory=os.path.join(os.path.dirname(out), "dask-workers")) as cluster, \
            distributed.Client(cluster):
        os.sync()  # no write-back of earlier files in the timed part
        start = time.perf_counter()
        frame = dd.read_csv(paths, blocksize=blocksize)
        written = qd.write_set(frame, out, outputs=[f"y{i}" for i in range(n_out)])
        seconds = time.perf_counter() - start
    size = sum(os.path.getsize(os.path.join(out, name)) for name, _ in written.shards)
    shutil.rmtree(out)
    return seconds, size, len(written.shards)


def time_shell(tool, paths, out, workers, n_in, n_out):
    os.makedirs(out)
    cmd = (f"printf '%s\\n' {' '.join(shlex.quote(p) for p in paths)} | "
           f"xargs -P {workers} -I{{}} sh -c "
           f"'{shlex.quote(tool)} import \"$1\" {shlex.quote(out)}/$(basename \"$1\" .csv).dio "
           f"--inputs 1-{n_in} --outputs {n_in + 1}-{n_in + n_out} --header 2>/dev/null' sh {{}}")
    os.sync()
    start = time.perf_counter()
    subprocess.run(["bash", "-c", cmd], check=True)
    seconds = time.perf_counter() - start
    size = sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out) if n.endswith(".dio"))
    shutil.rmtree(out)
    return seconds, size


def main():
    args = parse_args()
    # A terminated run still removes its data (the temporary folder's exit).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    workers = [int(w) for w in args.workers.split(",")]
    rec_bytes = 4 * (1 + args.inputs + args.outputs)
    rows = max(1, int(args.set_mb * 2**20 / rec_bytes / args.files))
    mb = 2**20
    with tempfile.TemporaryDirectory(prefix="dask_bench.", dir=args.dir) as tmp:
        t0 = time.perf_counter()
        paths = generate(tmp, args.files, rows, args.inputs, args.outputs)
        csv_bytes = sum(os.path.getsize(p) for p in paths)
        print(f"{args.files} CSV files, {rows * args.files} rows of {args.inputs} inputs and {args.outputs} "
              f"outputs, {csv_bytes / mb:.0f} MB of CSV (generated in {time.perf_counter() - t0:.0f} s)")
        results = []
        for w in workers:
            d_sec, d_size, shards = time_dask(paths, os.path.join(tmp, "set.dioset"), w, args.inputs,
                                              args.outputs, args.blocksize)
            s_sec = None
            if args.tool:
                s_sec, s_size = time_shell(args.tool, paths, os.path.join(tmp, "shell"), w, args.inputs,
                                           args.outputs)
                assert s_size == d_size + 44 * (args.files - shards), "the two wrote different records"
            results.append((w, d_sec, d_size, shards, s_sec))
        base = results[0][1]
        print(f"set: {results[0][2] / mb:.0f} MB in {results[0][3]} shards")
        print(f"{'workers':>7} {'write_set s':>11} {'MB/s':>7} {'speed-up':>8} {'dtio import s':>13} "
              f"{'write_set / import':>18}")
        for w, d_sec, d_size, shards, s_sec in results:
            shell = f"{s_sec:13.2f} {d_sec / s_sec:18.2f}" if s_sec else f"{'-':>13} {'-':>18}"
            print(f"{w:7d} {d_sec:11.2f} {d_size / mb / d_sec:7.0f} {base / d_sec:8.2f} {shell}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
