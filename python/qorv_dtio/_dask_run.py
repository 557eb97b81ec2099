"""How write_set runs its jobs on a Dask scheduler: every job waited for
(a job returns its failure rather than raising it, so that no write of the
run is still going on when write_set returns), progress counted as jobs end,
and an interrupt (Ctrl-C) that stops the run's jobs: a stop marker in the
set's folder, which every job checks between chunks and before it renames a
shard into place, then a wait for the jobs still running."""

import os
import secrets
from concurrent.futures import ThreadPoolExecutor

import dask
import dask.threaded
from dask.callbacks import Callback

# How long an interrupted run waits for its jobs to see the stop marker (a
# job stops within a chunk of about 4 MiB); a second Ctrl-C stops waiting.
STOP_WAIT_SECONDS = 120
STOP_PREFIX = ".write_set-stop-"


class Stopped(Exception):
    """A job that found its run's stop marker."""


def check_stop(marker):
    """Stopped when the run of this marker was interrupted (in a worker)."""
    if os.path.exists(marker):
        raise Stopped(f"write_set was interrupted ({marker})")


class StopMarker:
    """The stop marker of one run in folder: jobs stop once it exists."""

    def __init__(self, folder):
        self.path = os.path.join(folder, STOP_PREFIX + secrets.token_hex(8))
        self.waited = False  # every job of the run ended after the marker was made

    def set(self):
        try:
            os.close(os.open(self.path, os.O_CREAT | os.O_WRONLY, 0o644))
        except OSError:
            pass

    def clear(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


class _Counter(Callback):
    """Counts the jobs a local scheduler has finished (run in the thread
    that computes)."""

    def __init__(self, keys, shows):
        super().__init__()
        self._keys, self._shows, self._done = keys, shows, 0

    def _posttask(self, key, result, dsk, state, worker_id):
        if key in self._keys:
            self._done += 1
            self._shows.update(self._done)


def run(jobs, scheduler, shows, stop):
    """The results of the delayed jobs in order.  shows: a Reporter (or
    None) of the jobs done; stop: the run's StopMarker, made when the wait
    ends with an exception (an interrupt), after which the jobs are waited
    for (stop.waited tells whether they all ended) and the exception goes
    on."""
    if shows is not None:
        shows.start(len(jobs))
    get = dask.base.get_scheduler(scheduler=scheduler, collections=jobs)
    client = getattr(get, "__self__", None)
    if client is not None and type(client).__module__.startswith("distributed"):
        return _on_cluster(client, jobs, shows, stop)
    keys = {job.key for job in jobs}
    counter = _Counter(keys, shows) if shows is not None else None
    pool = None
    kwargs = {} if scheduler is None else {"scheduler": scheduler}
    if get is dask.threaded.get:
        # A pool of this run's own, so that an interrupt can wait for the
        # jobs that are running (dask's own pool would go on without us).
        pool = ThreadPoolExecutor(dask.config.get("num_workers", None) or dask.threaded.CPU_COUNT)
        kwargs = {"scheduler": "threads", "pool": pool}
    try:
        if counter is None:
            return dask.compute(*jobs, **kwargs)
        with counter:
            return dask.compute(*jobs, **kwargs)
    except BaseException:
        stop.set()
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
            stop.waited = True
        raise
    finally:
        if pool is not None:
            pool.shutdown(wait=False)


def _on_cluster(client, jobs, shows, stop):
    from distributed import as_completed, wait

    futures = client.compute(jobs)
    try:
        done = 0
        for _ in as_completed(futures):
            done += 1
            if shows is not None:
                shows.update(done)
        return client.gather(futures)
    except BaseException:
        stop.set()
        try:
            # The jobs running stop at their next chunk, the others at once.
            wait(futures, timeout=STOP_WAIT_SECONDS)
            stop.waited = True
        except BaseException:  # a second interrupt, or a job that does not end: give up waiting
            pass
        raise
    finally:
        client.cancel(futures)
