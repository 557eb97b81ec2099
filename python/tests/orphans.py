"""Helpers of test_torch_orphans.py, run as scripts.

    orphans.py harness DATA MODE METHOD WORKERS [thread]
        makes itself the subreaper of its descendants, starts the job below,
        SIGKILLs it mid-epoch, reaps the job's worker processes as they exit
        and prints, as JSON, how long each took, which were left after the
        deadline (then killed) and which processes still held DATA.
    orphans.py job DATA MODE METHOD WORKERS [thread]
        iterates a BatchDataset through qt.DataLoader's workers (started by
        another thread than the main one with "thread"), stops after
        two batches with the workers' slots full, prints the workers' PIDs
        and waits to be killed."""
import ctypes
import json
import os
import signal
import subprocess
import sys
import time

DEADLINE = 60  # seconds: far more than an exit takes; only an orphan reaches it


def holders(path):
    """PIDs of the processes with path open or mapped."""
    real = os.path.realpath(path)
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.path.realpath(f"/proc/{pid}/fd/{fd}") == real for fd in fds):
                found.append(int(pid))
                continue
            with open(f"/proc/{pid}/maps") as f:
                if any(line.rstrip("\n").endswith(" " + real) for line in f):
                    found.append(int(pid))
        except OSError:
            continue  # gone meanwhile, or not ours to look into
    return found


def harness(data, mode, method, workers, where="main"):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(36, 1, 0, 0, 0) != 0:  # PR_SET_CHILD_SUBREAPER
        raise OSError(ctypes.get_errno(), "PR_SET_CHILD_SUBREAPER")
    job = subprocess.Popen([sys.executable, __file__, "job", data, mode, method, workers, where],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = job.stdout.readline()
    pids = set(json.loads(line)["workers"]) if line else set()
    os.kill(job.pid, signal.SIGKILL)
    killed = time.monotonic()
    job.wait()
    errors = job.stderr.read()
    exited = {}
    while pids - set(exited) and time.monotonic() < killed + DEADLINE:
        try:
            pid, _status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break  # none left: a worker that ended before its job was reaped by the job
        if pid == 0:
            time.sleep(0.005)
        elif pid in pids:
            exited[pid] = time.monotonic() - killed
    alive = {p for p in pids - set(exited) if os.path.exists(f"/proc/{p}")}
    left = sorted(alive)
    still = [p for p in holders(data) if p != os.getpid()]
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    try:
        while True:
            os.waitpid(-1, 0)  # every descendant reaped before the harness ends
    except ChildProcessError:
        pass
    print(json.dumps({"workers": len(pids), "exited": list(exited.values()), "left": left, "holders": still,
                      "job_errors": errors}))


def job(data, mode, method, workers, where="main"):
    import threading

    import torch  # noqa: F401
    from qorv_dtio import torch as qt

    ds = qt.BatchDataset(data, batch_size=64, seed=1, mode=mode)
    loader = qt.DataLoader(ds, num_workers=int(workers), multiprocessing_context=method)
    held = []

    def start():
        it = iter(loader)
        next(it)
        next(it)
        held.append(it)

    if where == "thread":  # no parent-death signal then: the workers see their socket end
        t = threading.Thread(target=start)
        t.start()
        t.join()
    else:
        start()
    pids = [w.process.pid for w in held[0]._pool.workers]
    print(json.dumps({"workers": pids}), flush=True)
    sys.stdin.read()  # killed here


if __name__ == "__main__":
    {"harness": harness, "job": job}[sys.argv[1]](*sys.argv[2:])
