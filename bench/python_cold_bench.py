#!/usr/bin/python3
"""Shuffled file-mode batches of a file the page cache does not hold, against
what the device gives to the same number of random record reads issued
several at a time, in one run.

The file (--mb, default 1536 MB of 1032-byte records) is read inside a memory
cgroup of --cgroup-mb (256) MB, so that it stays out of memory however much
the machine has; its pages are dropped (posix_fadvise DONTNEED) before every
case.  Every case runs in a fresh child process placed in the group, and is
timed over --batches batches of --batch (256) records after its first one:

- qorv_dtio: `ds.batches(0, shuffle=True)` after a file-mode set-up, with
  the file service's mapping on, and off (QORV_FILE_NO_MMAP=1);
- the device: the same number of reads of one record each at random places,
  by 4, 16 and 64 threads, each reading one record after another with pread
  (bench/random_reads.cpp, the build's dtio_random_reads): what the device
  gives to reads issued that many at a time;
- numpy.memmap: the same fancy indexing of a memmap of the file's inputs and
  outputs (few batches: each miss of a mapping without an access hint reads
  far ahead of the record);
- a pass in file order (20 times the batches): `ds.batches(0,
  shuffle=False)`, mapping on and off, against the same bytes read from the
  start in reads of 1 MiB.

Making the group needs root and the memory controller (cgroup v1 or v2); the
script says so and stops where it cannot.  Every figure is a median over
--runs rounds, the cases of a round in turn (forward, then backward).

    PYTHONPATH=BUILD/python /usr/bin/python3 bench/python_cold_bench.py --dir DIR
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

RECORD_INPUTS, RECORD_OUTPUTS = 256, 1  # 1032-byte records


def drop_pages(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


# ------------------------------------------------------------ the children

def child_qorv(path, batch, batches, shuffle=True):
    import qorv_dtio
    ds = qorv_dtio.open(path)
    ds.setup("file", seed=3)
    drop_pages(path)  # what set-up's pass left in the page cache
    it = iter(ds.batches(0, batch_size=batch, shuffle=shuffle))
    next(it)  # the epoch's order, the first mapping
    t = time.perf_counter()
    served = 0
    for _ in range(batches):  # at most one epoch (a small file holds fewer)
        if next(it, None) is None:
            break
        served += 1
    return max(served, 1) * batch / (time.perf_counter() - t)


def child_device(args, threads):
    # A program of its own (threads streams of reads, each read waited for
    # before its thread asks for the next), as Python's threads would
    # measure the interpreter's lock rather than the device.
    import qorv_dtio
    with qorv_dtio.open(args.file) as d:
        h = d.header
    reads = args.batches * args.batch
    out = subprocess.run([args.reader, args.file, str(h.data_offset), str(4 * h.rec_words), str(h.n_records),
                          str(reads), str(threads), "5"], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def child_sequential(path, batch, batches):
    # The same bytes from the start of the records in reads of 1 MiB.
    import qorv_dtio
    with qorv_dtio.open(path) as d:
        h = d.header
    rec = 4 * h.rec_words
    fd = os.open(path, os.O_RDONLY)
    buf = memoryview(bytearray(1 << 20))
    batches = min(batches, h.n_records // batch - 1)  # as child_qorv: at most the epoch's batches
    at, end = h.data_offset + batch * rec, h.data_offset + (batches + 1) * batch * rec
    os.preadv(fd, [buf[:batch * rec]], h.data_offset)  # the first batch, as the others' first
    t = time.perf_counter()
    while at < end:
        got = os.preadv(fd, [buf[:min(len(buf), end - at)]], at)
        if got <= 0:
            break
        at += got
    rate = max(batches, 1) * batch / (time.perf_counter() - t)
    os.close(fd)
    return rate


def child_memmap(path, batch, batches):
    import numpy as np
    import qorv_dtio
    with qorv_dtio.open(path) as d:
        h = d.header
    rng = np.random.default_rng(9)
    words = np.memmap(path, dtype=np.float32, mode="r", offset=h.data_offset, shape=(h.n_records, h.rec_words))
    X, Y = words[:, 1:1 + h.n_in], words[:, 1 + h.n_in:1 + h.n_in + h.n_out]
    perm = rng.permutation(h.n_records)
    X[perm[:batch]]
    Y[perm[:batch]]
    t = time.perf_counter()
    for b in range(1, batches + 1):
        idx = perm[b * batch:(b + 1) * batch]
        X[idx]
        Y[idx]
    return batches * batch / (time.perf_counter() - t)


def child_main(args):
    case, path = args.child, args.file
    if case == "qorv":
        rate = child_qorv(path, args.batch, args.batches)
    elif case == "qorv-ordered":
        rate = child_qorv(path, args.batch, args.batches * 20, shuffle=False)
    elif case == "sequential":
        rate = child_sequential(path, args.batch, args.batches * 20)
    elif case.startswith("device"):
        rate = child_device(args, int(case[len("device"):]))
    elif case == "memmap":
        rate = child_memmap(path, args.batch, args.memmap_batches)
    else:
        sys.exit(f"unknown case {case}")
    print(f"{rate:.1f}")


# ------------------------------------------------------------ the group

class MemoryGroup:
    """A memory cgroup of this script's own, below the one it runs in."""

    def __init__(self, limit_bytes):
        self.path = None
        self.procs = None
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        v1 = [p for _, ctl, p in lines if "memory" in ctl.split(",")]
        v2 = [p for num, ctl, p in lines if num == "0" and ctl == ""]
        name = f"qorv-cold-bench-{os.getpid()}"
        tried = []
        if v1 and os.path.isdir("/sys/fs/cgroup/memory"):
            tried.append(self._make(f"/sys/fs/cgroup/memory{v1[0].rstrip('/')}/{name}", "memory.limit_in_bytes",
                                    limit_bytes))
        if self.path is None and v2 and os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            tried.append(self._make(f"/sys/fs/cgroup{v2[0].rstrip('/')}/{name}", "memory.max", limit_bytes))
        if self.path is None:
            self.why = "; ".join(t for t in tried if t) or "no memory controller"

    def _make(self, path, limit_file, limit_bytes):
        try:
            os.mkdir(path)
        except OSError as e:
            return f"cannot make {path}: {e.strerror}"
        try:
            with open(os.path.join(path, limit_file), "w") as f:
                f.write(str(limit_bytes))
        except OSError as e:
            os.rmdir(path)
            return f"cannot limit {path}: {e.strerror}"
        self.path = path
        self.procs = os.path.join(path, "cgroup.procs")
        return None

    def enter(self):
        # Run in the child before it starts the case.
        with open(self.procs, "w") as f:
            f.write(str(os.getpid()))

    def remove(self):
        if self.path is not None:
            for _ in range(50):
                try:
                    os.rmdir(self.path)
                    break
                except OSError:
                    time.sleep(0.1)
            self.path = None


def run_child(group, args, case, path, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    cmd = [sys.executable, os.path.abspath(__file__), "--child", case, "--file", path, "--batch", str(args.batch),
           "--batches", str(args.batches), "--memmap-batches", str(args.memmap_batches), "--reader", args.reader]
    out = subprocess.run(cmd, env=env, preexec_fn=group.enter, capture_output=True, text=True, check=False)
    if out.returncode != 0:
        sys.exit(f"python_cold_bench: the {case} case failed:\n{out.stderr}")
    return float(out.stdout.strip().splitlines()[-1])


def write_file(path, mb):
    import numpy as np
    import qorv_dtio
    rec = 4 * (1 + RECORD_INPUTS + RECORD_OUTPUTS)
    n = mb * 1_000_000 // rec
    rng = np.random.default_rng(7)
    step = 100_000
    with qorv_dtio.create(path, RECORD_INPUTS, RECORD_OUTPUTS) as w:
        for at in range(0, n, step):
            k = min(step, n - at)
            w.append(rng.random((k, RECORD_INPUTS), dtype=np.float32),
                     rng.random((k, RECORD_OUTPUTS), dtype=np.float32))
    return n


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--mb", type=int, default=1536, help="size of the file (default 1536 MB)")
    p.add_argument("--cgroup-mb", type=int, default=256, help="memory limit of the group (default 256 MB)")
    p.add_argument("--batch", type=int, default=256)
    p.add_argument("--batches", type=int, default=100, help="batches timed per case (default 100)")
    p.add_argument("--memmap-batches", type=int, default=3, help="batches timed for numpy.memmap (default 3)")
    p.add_argument("--runs", type=int, default=3, help="rounds (default 3)")
    p.add_argument("--dir", help="folder for the file (default: a temporary folder)")
    p.add_argument("--reader", help="the dtio_random_reads program (default: bin/ of the build tree whose "
                                    "python/ the package is imported from)")
    p.add_argument("--child", help=argparse.SUPPRESS)
    p.add_argument("--file", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child_main(args)
    if min(args.mb, args.cgroup_mb, args.batch, args.batches, args.memmap_batches, args.runs) < 1:
        p.error("every count must be positive")
    if args.reader is None:
        import qorv_dtio
        tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(qorv_dtio.__file__))))
        args.reader = os.path.join(tree, "bin", "dtio_random_reads")
    if not os.access(args.reader, os.X_OK):
        p.error(f"no dtio_random_reads program at {args.reader} (build the bench target, or give --reader)")

    group = MemoryGroup(args.cgroup_mb << 20)
    if group.path is None:
        print(f"python_cold_bench: skipped, no memory group of {args.cgroup_mb} MB: {group.why}")
        return 0
    try:
        with tempfile.TemporaryDirectory(dir=args.dir, prefix="qorv_cold_bench_") as tmp:
            path = os.path.join(tmp, "cold.dio")
            t = time.perf_counter()
            n = write_file(path, args.mb)
            print(f"{n} records of 1032 bytes ({os.path.getsize(path) / 1e6:.0f} MB) written in "
                  f"{time.perf_counter() - t:.1f} s; read in a memory group of {args.cgroup_mb} MB; "
                  f"{args.batches} batches of {args.batch} per case, {args.runs} rounds")
            cases = [("qorv_dtio, mapping on", "qorv", None),
                     ("qorv_dtio, QORV_FILE_NO_MMAP=1", "qorv", {"QORV_FILE_NO_MMAP": "1"}),
                     ("device, 4 reads at a time", "device4", None),
                     ("device, 16 reads at a time", "device16", None),
                     ("device, 64 reads at a time", "device64", None),
                     ("qorv_dtio, in file order, mapping on", "qorv-ordered", None),
                     ("qorv_dtio, in file order, QORV_FILE_NO_MMAP=1", "qorv-ordered", {"QORV_FILE_NO_MMAP": "1"}),
                     ("the file read in sequence, 1 MiB a read", "sequential", None),
                     ("numpy.memmap fancy indexing", "memmap", None)]
            rates = {name: [] for name, _, _ in cases}
            for r in range(args.runs):
                for name, case, env in (cases if r % 2 == 0 else cases[::-1]):
                    drop_pages(path)
                    rates[name].append(run_child(group, args, case, path, env))
    finally:
        group.remove()

    med = {name: statistics.median(v) for name, v in rates.items()}
    w = max(len(name) for name in med)
    print(f"{'case (records/s)':<{w}}  {'median':>10}  runs")
    for name, v in rates.items():
        print(f"{name:<{w}}  {med[name]:>10.0f}  {', '.join(f'{x:.0f}' for x in v)}")

    def ratio(a, b):
        return statistics.median(x / y for x, y in zip(rates[a], rates[b]))

    on, off = "qorv_dtio, mapping on", "qorv_dtio, QORV_FILE_NO_MMAP=1"
    for base in ("device, 4 reads at a time", "device, 16 reads at a time", "device, 64 reads at a time"):
        q = ratio(on, base)
        print(f"ratio mapping on / {base}: {q:.2f}" + ("  (target >= 0.8)" if base.startswith("device, 4") else ""))
    print(f"ratio mapping off / device, 4 reads at a time: {ratio(off, 'device, 4 reads at a time'):.2f}")
    print(f"ratio mapping on / mapping off: {ratio(on, off):.2f}  (target >= 1)")
    seq = "the file read in sequence, 1 MiB a read"
    for name in ("qorv_dtio, in file order, mapping on", "qorv_dtio, in file order, QORV_FILE_NO_MMAP=1"):
        print(f"ratio {name} / {seq}: {ratio(name, seq):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
