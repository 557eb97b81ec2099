"""One rank of the torchrun tests (started by torchrun, gloo, localhost).

Reads list 0 of DATA as a BatchDataset through a DataLoader with worker
processes, one all_reduce per batch as a training step would do, and records
the IDs of every batch it consumes.  After each batch it checkpoints (the
dataset's state and the batches so far) to OUT/rank<R>.json.  With --stop
EPOCH:BATCH it writes OUT/ready<R> after that many batches of that epoch and
waits to be killed; with --resume it continues from its checkpoint.

--resume-from DIR continues the job whose ranks checkpointed in DIR, on any
number of ranks: from the state of the rank that got least far (the job's
place), with a log of the new batches only.  --kill-at EPOCH:BATCH:RANK
makes that rank SIGKILL itself right after that batch's step (before its
checkpoint) in the first attempt; torchrun --max-restarts then starts the
ranks again, and each resumes from the job's place in OUT, dropping from its
log what it consumed past it."""
import argparse
import glob
import json
import os
import signal
import time

import torch
import torch.distributed as dist

from qorv_dtio import torch as qt


def save(path, content):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(content, f)
    os.replace(tmp, path)


def job_place(folder):
    """The state of the rank of the job in folder that got least far: every
    rank consumed at least that much (ranks stand within a batch of each
    other)."""
    states = []
    for name in glob.glob(os.path.join(folder, "rank*.json")):
        with open(name) as f:
            states.append(json.load(f)["state"])
    return min(states, key=lambda s: (s["epoch"], s["global_start"] + s["start"] * s["world_size"]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--method", default="fork", help="the workers' start method")
    ap.add_argument("--stop", default=None)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--resume-from", default=None)
    ap.add_argument("--kill-at", default=None)
    ap.add_argument("--cache-dir", default=None, help="DATA is a URL: the machine's cache")
    ap.add_argument("--cache-limit", type=int, default=None)
    ap.add_argument("--window", type=int, default=None, help="order 'shards' in windows of this many shards")
    args = ap.parse_args()

    dist.init_process_group("gloo")
    rank, world = dist.get_rank(), dist.get_world_size()
    extra = {}
    if args.cache_dir:
        extra.update(cache_dir=args.cache_dir, cache_limit=args.cache_limit)
    if args.window:
        extra.update(order="shards", window=args.window)
    ds = qt.BatchDataset(args.data, batch_size=args.batch, seed=args.seed, **extra)
    checkpoint = os.path.join(args.out, f"rank{rank}.json")
    log = {"world_size": world, "epochs": [[] for _ in range(args.epochs)]}
    first = 0
    restarted = int(os.environ.get("TORCHELASTIC_RESTART_COUNT", "0")) > 0
    if args.resume:
        with open(checkpoint) as f:
            saved = json.load(f)
        log = saved["log"]
        ds.load_state_dict(saved["state"])
        first = saved["state"]["epoch"]
    elif args.resume_from or (restarted and args.kill_at):
        state = job_place(args.resume_from or args.out)
        ds.load_state_dict(state)
        first = state["epoch"]
        if not args.resume_from:  # the same job again: its own log, cut at the job's place
            with open(checkpoint) as f:
                log = json.load(f)["log"]
            log["epochs"][first] = log["epochs"][first][:state["start"]]
            for e in range(first + 1, args.epochs):
                log["epochs"][e] = []
    stop = tuple(int(v) for v in args.stop.split(":")) if args.stop else None
    kill = tuple(int(v) for v in args.kill_at.split(":")) if args.kill_at and not restarted else None

    for epoch in range(first, args.epochs):
        ds.set_epoch(epoch)  # keeps a loaded state's position in its epoch
        loader = qt.DataLoader(ds, num_workers=args.workers,
                               multiprocessing_context=args.method if args.workers else None)
        for ids, inputs, outputs in loader:
            count = torch.tensor([len(ids)])
            dist.all_reduce(count)
            assert torch.equal(inputs[:, 0].long(), ids.long())
            if kill == (epoch, len(log["epochs"][epoch]) + 1, rank):
                os.kill(os.getpid(), signal.SIGKILL)
            log["epochs"][epoch].append(ids.tolist())
            save(checkpoint, {"state": ds.state_dict(), "log": log})
            if stop == (epoch, len(log["epochs"][epoch])):
                open(os.path.join(args.out, f"ready{rank}"), "w").close()
                while True:  # killed here by the test
                    time.sleep(1)
    dist.barrier()
    dist.destroy_process_group()


if __name__ == "__main__":
    main()
