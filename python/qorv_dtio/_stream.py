"""Batches of a streamed set (a RemoteSet larger than its cache): the epoch
in order "shards", read window by window.

The order is the set library's (eDIOSetEpochOrderInWindows; docs/format.md
defines it): the shards permuted by (seed, epoch), the records of each
window of `window` consecutive shards of that permutation shuffled.  The
global batches, their split over ranks and workers and the states are
exactly those of DatasetSet.batches(order="shards", window=W) over the same
set held locally (batch_split's BatchPlan); only the records come window by
window.  An iterator holds the leases of the windows its next batch needs: once a
batch is copied out it gives back the windows the next one does not read,
so that a process never holds old shards while it waits (for room, or for
a free slot of a DataLoader); the shards that come next in the order are
fetched ahead (`prefetch` of them, one window by default).
"""
import numpy as np

from . import _core
from ._cache import CacheFullError

_STATE_KEYS = {"version", "list", "batch_size", "shuffle", "seed", "epoch", "drop_last", "rank", "world_size",
               "records", "start", "global_start", "order", "window"}


def _int(value, name, low, high=2**63 - 1):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"batches: {name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"batches: {name} must be in {low}..{high}, not {value}")
    return int(value)


class StreamedBatches:
    """Iterator of (ids, inputs, outputs) with len() and state_dict(), as
    DatasetSet.batches gives."""

    def __init__(self, remote, *, list, batch_size, shuffle, seed, epoch, drop_last, rank, world_size, worker,
                 num_workers, start, state, global_start, target, order, window, prefetch):
        if target != "outputs":
            raise ValueError("batches: target='class' needs the set's findings, which a streamed set has none of")
        if state is not None:
            if not isinstance(state, dict) or set(state) != _STATE_KEYS or state.get("order") != "shards":
                raise ValueError("batches: not a state of batches(order='shards') (its keys: "
                                 + ", ".join(sorted(_STATE_KEYS)) + ")")
            given = {"list": list, "batch_size": batch_size, "shuffle": shuffle, "seed": seed, "epoch": epoch,
                     "drop_last": drop_last, "rank": rank, "world_size": world_size, "start": start,
                     "global_start": global_start, "window": window}
            for key, value in given.items():
                if value is not None and value != state[key]:
                    raise ValueError(f"batches: {key}={value!r} disagrees with the state's {state[key]!r}")
            list, batch_size, shuffle, seed, epoch = (state[k] for k in ("list", "batch_size", "shuffle", "seed",
                                                                         "epoch"))
            drop_last, rank, world_size, start = (state[k] for k in ("drop_last", "rank", "world_size", "start"))
            global_start, window = state["global_start"], state["window"]
            order = "shards"
        if order != "shards":
            limit = remote.cache_limit
            raise CacheFullError(
                f"{remote.path}: the full shuffle needs every shard at once ({remote.total_bytes} bytes) and "
                f"cache_limit is {limit}: use batches(order='shards', window=W), or a cache_limit of at least "
                f"{remote.total_bytes}")
        self.list = 0 if list is None else _int(list, "list", 0, 3)
        self.batch_size = 256 if batch_size is None else _int(batch_size, "batch_size", 1)
        self.shuffle = True if shuffle is None else bool(shuffle)
        self.seed = remote._seed if seed is None else _int(seed, "seed", 0, 2**64 - 1)
        self.epoch = 0 if epoch is None else _int(epoch, "epoch", 0, 2**64 - 1)
        self.drop_last = False if drop_last is None else bool(drop_last)
        self.world_size = 1 if world_size is None else _int(world_size, "world_size", 1)
        self.rank = 0 if rank is None else _int(rank, "rank", 0, self.world_size - 1)
        self.num_workers = _int(num_workers, "num_workers", 1)
        self.worker = _int(worker, "worker", 0, self.num_workers - 1)
        self.window = 1 if window is None else _int(window, "window", 1, 2**31 - 1)
        start = 0 if start is None else _int(start, "start", 0)
        global_start = 0 if global_start is None else _int(global_start, "global_start", 0)
        self.prefetch = self.window if prefetch is None else _int(prefetch, "prefetch", 0)
        n_shards = len(remote.shards)
        self._remote = remote
        lists = np.array([e[1] for e in remote._entries], dtype=np.int64).reshape(n_shards, 3)
        per_shard = lists[:, 0] + lists[:, 1] if self.list == 3 else lists[:, self.list]
        self.n = int(per_shard.sum())
        if state is not None and state["records"] != self.n:
            raise ValueError(f"batches: the state is for a list of {state['records']} records, list {self.list} "
                             f"has {self.n} (the set changed)")
        perm = remote._partial.shard_order(seed=self.seed, epoch=self.epoch) if self.shuffle \
            else np.arange(n_shards, dtype=np.int32)
        self._perm = np.asarray(perm, dtype=np.int64)
        self._per_shard = per_shard
        w = self.window
        n_windows = (n_shards + w - 1) // w
        lengths = np.add.reduceat(per_shard[self._perm], np.arange(0, n_shards, w)) if n_shards else np.zeros(0)
        self._offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)  # n_windows + 1
        self._n_windows = n_windows
        self.plan = _core.BatchPlan(self.n, self.batch_size, self.drop_last, global_start, self.rank,
                                    self.world_size)
        self._next = start + self.worker
        self._held = {}  # window -> its records
        self._ahead = None  # where the last fetch ahead began
        self._check_room()

    # -- geometry -------------------------------------------------------------------------------
    def _window_of(self, position):
        return int(np.searchsorted(self._offsets, position, side="right")) - 1

    def _window_shards(self, j):
        return self._perm[j * self.window:(j + 1) * self.window]

    def _check_room(self):
        """A cache_limit below what the epoch needs at once (two consecutive
        windows, or the windows of one batch where a batch spans more) is
        refused here."""
        remote = self._remote
        limit = remote.cache_limit
        if limit is None or self.n == 0:
            return
        bytes_of = remote.shard_bytes[self._perm] * (self._per_shard[self._perm] > 0)
        w = self.window
        window_bytes = np.add.reduceat(bytes_of, np.arange(0, len(bytes_of), w))
        cum = np.concatenate([[0], np.cumsum(window_bytes)])
        nb = self.plan.n_batches
        g = np.arange(nb, dtype=np.int64)
        lo = np.searchsorted(self._offsets, g * self.batch_size, side="right") - 1
        hi = np.searchsorted(self._offsets, np.minimum(self.n, (g + 1) * self.batch_size) - 1, side="right") - 1
        need = int((cum[hi + 1] - cum[lo]).max()) if nb else 0
        if len(window_bytes) > 1:
            need = max(need, int((window_bytes[1:] + window_bytes[:-1]).max()))
        if need > limit:
            raise CacheFullError(
                f"{remote.path}: cache_limit {limit} is below what an epoch of order='shards', window={w} needs at "
                f"once: {need} bytes (two consecutive windows, or the windows of one batch); give a cache_limit of at least "
                f"{need}, or a smaller window")

    # -- windows --------------------------------------------------------------------------------
    def _windows(self, local):
        """The windows local batch `local` reads, or () past the last."""
        b = self.plan.bounds(local)
        if b is None:
            return ()
        return range(self._window_of(b[0]), self._window_of(b[1] - 1) + 1)

    def _give_back(self, keep):
        """Releases the windows held that are not in keep."""
        for j in [j for j in self._held if j not in keep]:
            for k in self._window_shards(j):
                if self._per_shard[k]:
                    self._remote.release(int(k))
            del self._held[j]

    def _take(self, needed):
        """The records of the windows needed, their shards leased; the
        windows held before and not needed given back first."""
        remote = self._remote
        self._give_back(needed)
        taken = False
        for j in needed:
            if j in self._held:
                continue
            for k in self._window_shards(j):
                if self._per_shard[k]:
                    remote.lease(int(k))
            self._held[j] = remote._partial._window_ids(self.list, self.seed, self.epoch, self.window, j,
                                                          self.shuffle)
            taken = True
        if taken:
            self._fetch_ahead()

    def _fetch_ahead(self):
        """The shards after the windows held fetched in the background (once
        for each place, when the windows before have been given back)."""
        if not self.prefetch or not self._held:
            return
        after = (max(self._held) + 1) * self.window
        key = (after, len(self._held))
        if key == self._ahead:
            return
        self._ahead = key
        ahead = [int(k) for k in self._perm[after:after + self.prefetch] if self._per_shard[k]]
        if ahead:
            self._remote.prefetch(ahead)

    def __iter__(self):
        return self

    def __len__(self):
        per_rank = self.plan.per_rank
        return 0 if self._next >= per_rank else (per_rank - 1 - self._next) // self.num_workers + 1

    def __next__(self):
        b = self.plan.bounds(self._next)
        if b is None:
            self.close()
            raise StopIteration
        lo, hi = b
        needed = list(self._windows(self._next))
        if any(j not in self._held for j in needed) or len(self._held) > len(needed):
            self._take(needed)
        parts = [self._held[j][max(lo, self._offsets[j]) - self._offsets[j]:min(hi, self._offsets[j + 1])
                               - self._offsets[j]] for j in needed]
        ids = parts[0].copy() if len(parts) == 1 else np.concatenate(parts)
        x, y = self._remote._partial.gather(ids)
        self._next += self.num_workers
        # The batch is copied out: only what the next one reads stays held
        # while the caller works (a worker may wait long for a free slot);
        # the room freed goes to the shards that come next.
        if len(self._held) > 1 or (self._held and self._next_leaves_window(hi)):
            before = len(self._held)
            self._give_back(set(self._windows(self._next)))
            if len(self._held) < before:
                self._fetch_ahead()
        return ids, x, y

    def _next_leaves_window(self, hi):
        """Whether the next batch starts past the window that ends this one."""
        b = self.plan.bounds(self._next)
        return b is None or self._window_of(b[0]) != self._window_of(hi - 1)

    def state_dict(self):
        return {"version": 2, "list": self.list, "batch_size": self.batch_size, "shuffle": self.shuffle,
                "seed": self.seed, "epoch": self.epoch, "drop_last": self.drop_last, "rank": self.rank,
                "world_size": self.world_size, "records": self.n, "global_start": self.plan.global_start,
                "start": min(self._next, self.plan.per_rank), "order": "shards", "window": self.window}

    def close(self):
        """Gives back every lease this iterator holds."""
        self._give_back(())

    def __del__(self):
        try:
            self.close()
        except Exception:  # noqa: BLE001 - at interpreter exit the set may be gone already
            pass
