"""Sets at a URL (qorv_dtio.open of an http(s):// or other fsspec URL),
served from the machine's cache (_cache.py) that every process shares.

A RemoteSet fetches the manifest and opens it in the cache as a partial set
(the set library checks the manifest as for any set).  When the whole set
fits ``cache_limit`` (or there is none), ``setup`` fetches every shard and
opens the cache's folder as an ordinary set: everything a local set does,
any mode.  Otherwise the set is streamed: served in file mode, the epoch in
``order="shards"`` windows, each window's shards leased from the cache
while its batches are read, the next shards fetched ahead (``prefetch``).
"""
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import _core
from ._cache import Cache, CacheFullError, default_dir
from ._fetch import FetchError, Fetcher, Options, join_url, split_url

MAX_MANIFEST_BYTES = 256 * 1024 * 1024

__all__ = ["RemoteSet", "CacheFullError", "FetchError"]


class RemoteSet:
    """A set at a URL, served through the machine's cache (see
    qorv_dtio.open).  Until setup() nothing but the manifest is fetched."""

    def __init__(self, url, *, cache_dir=None, cache_limit=None, input_dtype="float32", timeout=30.0, retries=5,
                 connections=8, storage_options=None, ssl=None, _folder=None):
        self.path = url
        self._options = Options(timeout=timeout, retries=retries, connections=connections,
                                storage_options=storage_options, ssl=ssl)
        self._fetcher = Fetcher(self._options)
        self._cache = Cache(cache_dir if cache_dir is not None else default_dir(), cache_limit)
        self._base, manifest_url = split_url(url)
        if _folder is None:
            manifest = self._fetcher.read(manifest_url, MAX_MANIFEST_BYTES)
            _folder = self._cache.set_folder(self._base, manifest)
        self._folder = _folder
        self._input_dtype = input_dtype
        self._partial = _core.open_set(os.fsencode(_folder), input_dtype=input_dtype, partial=True)
        n = len(self._partial.shards)
        # Nothing is served before it is leased: shards already in the cache
        # are attached when leased, like the others.
        for k in range(n):
            self._partial._detach(k)
        self._entries = [self._partial._shard_entry(k) for k in range(n)]
        self.shard_bytes = np.array([e[0] for e in self._entries], dtype=np.int64)
        self.total_bytes = int(self.shard_bytes.sum())
        self.cache_limit = cache_limit
        self.whole = cache_limit is None or self.total_bytes <= cache_limit
        self._local = None
        self._leases = {}
        self._attached = set()
        self._prefetcher = None
        self.mode = None
        self._pid = os.getpid()

    # -- shape, from the manifest ----------------------------------------------------------------
    @property
    def n_in(self):
        return self._partial.n_in

    @property
    def n_out(self):
        return self._partial.n_out

    @property
    def input_dtype(self):
        return self._partial.input_dtype

    @property
    def shards(self):
        return self._partial.shards

    @property
    def list_lengths(self):
        return self._partial.list_lengths

    def __len__(self):
        return len(self._partial)

    @property
    def cache_folder(self):
        """The cache's folder of this set (manifest.json and the shards it holds)."""
        return self._folder

    def __repr__(self):
        how = "whole" if self.whole else f"streamed, cache_limit={self.cache_limit}"
        return f"<qorv_dtio.RemoteSet {self.path!r} shards={len(self.shards)} bytes={self.total_bytes} {how}>"

    def reopen_args(self):
        """What another process passes to RemoteSet to open the same set
        from the cache, without fetching the manifest again."""
        return {"cache_dir": self._cache.root, "cache_limit": self.cache_limit, "input_dtype": self._input_dtype,
                "timeout": self._options.timeout, "retries": self._options.retries,
                "connections": self._options.connections, "storage_options": self._options.storage_options,
                "ssl": self._options.__getstate__()["ssl"], "_folder": self._folder}

    # -- shards through the cache ------------------------------------------------------------
    def _what(self, k):
        return f"{join_url(self._base, self.shards[k].path)} (shard {k}, {self.shards[k].path})"

    def _fill(self, k):
        url = join_url(self._base, self.shards[k].path)
        size = int(self.shard_bytes[k])

        def fill(tmp_folder, tmp_name, fd):
            self._fetcher.fetch(url, fd, size, path=os.path.join(tmp_folder, tmp_name))
            # Whole against the manifest (size, header, CRC-32C) before it
            # takes its name: a shard under its name is complete and right.
            self._partial._check_shard_file(k, os.fsencode(tmp_folder), os.fsencode(tmp_name))
        return fill

    def _wait_timeout(self):
        # Another process's download may retry for this long before it fails.
        return self._options.timeout * (self._options.retries + 2)

    def lease(self, k):
        """Shard k held in the cache (fetched when missing) and attached;
        each lease() needs its release() (iterators of one set share a
        shard's lease)."""
        if k not in self._leases:
            lease = self._cache.lease(self._folder, self.shards[k].path, int(self.shard_bytes[k]), self._fill(k),
                                      self._wait_timeout(), self._what(k), room_timeout=self._options.timeout)
            self._leases[k] = [lease, 0]
        self._leases[k][1] += 1
        if k not in self._attached and self.mode is not None and self._local is None:
            try:
                self._partial._attach(k)
            except BaseException:
                self.release(k)
                raise
            self._attached.add(k)

    def release(self, k):
        held = self._leases.get(k)
        if held is None:
            return
        held[1] -= 1
        if held[1] > 0:
            return
        if k in self._attached:
            self._partial._detach(k)
            self._attached.discard(k)
        del self._leases[k]
        held[0].release()

    def prefetch(self, shards):
        """Fetches these shards in the background when the cache has room."""
        if self._prefetcher is None or self._pid != os.getpid():
            self._prefetcher = ThreadPoolExecutor(max_workers=2, thread_name_prefix="qorv_dtio prefetch")
            self._pid = os.getpid()
        for k in shards:
            self._prefetcher.submit(self._prefetch_one, int(k))

    def _prefetch_one(self, k):
        try:
            self._cache.prefetch(self._folder, self.shards[k].path, int(self.shard_bytes[k]), self._fill(k),
                                 self._wait_timeout(), self._what(k))
        except Exception:  # noqa: BLE001 - a prefetch that fails is fetched again when it is needed
            pass

    # -- set-up ----------------------------------------------------------------------------------
    def setup(self, mode="memory", inputs=None, seed=0, memory_budget=0, *, verify=False, shared=False):
        """Sets the set up (see DatasetSet.setup).  A set that fits the cache
        is fetched whole first and set up as a local set in any mode; a set
        larger than cache_limit is streamed, in file mode only."""
        if not self.whole:
            if mode != "file":
                raise ValueError(f"{self.path}: a set of {self.total_bytes} bytes streamed through a cache of "
                                 f"cache_limit {self.cache_limit} is served in mode 'file', not {mode!r}")
            if inputs is not None:
                raise ValueError("a streamed set serves every input (mode 'file')")
            self._partial.setup(mode="file", seed=seed)
            self.mode = "file"
            self._seed = self._partial_seed = seed
            return None
        with ThreadPoolExecutor(max_workers=max(1, min(len(self.shards), 4))) as pool:
            futures = [pool.submit(self.lease, k) for k in range(len(self.shards)) if k not in self._leases]
            try:
                for f in futures:
                    f.result()
            except BaseException:
                for f in futures:  # the first failure is the answer: no more fetches begin
                    f.cancel()
                raise
        if self._local is None:
            self._local = _core.open_set(os.fsencode(self._folder), input_dtype=self._input_dtype)
        found = self._local.setup(mode, inputs, seed, memory_budget, verify=verify, shared=shared)
        self.mode = self._local.mode
        return found

    def _need_local(self, what):
        if self._local is None:
            if self.whole:
                raise _not_set_up(self.path, what)
            raise ValueError(f"{what} of {self.path}: the set ({self.total_bytes} bytes) is larger than cache_limit "
                             f"{self.cache_limit} and streamed: it serves batches(order='shards', window=W) and "
                             f"gather; the full shuffle and this need every shard at once")
        return self._local

    def __getattr__(self, name):
        # Whatever a local set offers, once the whole set is in the cache.
        if name.startswith("__") or name in ("_local", "_partial", "whole") or not hasattr(_core.DatasetSet, name):
            raise AttributeError(f"'RemoteSet' object has no attribute {name!r}")
        local = self.__dict__.get("_local")
        if local is None:
            if name in ("findings", "memory_budget", "n_inputs", "shard_in_memory"):
                if self.__dict__.get("mode") == "file" and not self.whole:
                    return {"findings": None, "memory_budget": 0, "n_inputs": self.n_in,
                            "shard_in_memory": (False,) * len(self.shards)}[name]
            self._need_local(name)
        return getattr(local, name)

    # -- streamed serving --------------------------------------------------------------------
    def batches(self, list=None, batch_size=None, shuffle=None, seed=None, epoch=None, drop_last=None, *,
                rank=None, world_size=None, worker=0, num_workers=1, start=None, state=None, global_start=None,
                target="outputs", order=None, window=None, prefetch=None):
        """DatasetSet.batches; a streamed set serves order='shards' only,
        fetching its shards window by window (prefetch: shards fetched ahead,
        default one window)."""
        if self._local is not None:  # every shard is in the cache: nothing to fetch ahead
            return self._local.batches(list, batch_size, shuffle, seed, epoch, drop_last, rank=rank,
                                       world_size=world_size, worker=worker, num_workers=num_workers, start=start,
                                       state=state, global_start=global_start, target=target, order=order,
                                       window=window)
        if self.mode is None:
            raise _not_set_up(self.path)
        from ._stream import StreamedBatches
        return StreamedBatches(self, list=list, batch_size=batch_size, shuffle=shuffle, seed=seed, epoch=epoch,
                               drop_last=drop_last, rank=rank, world_size=world_size, worker=worker,
                               num_workers=num_workers, start=start, state=state, global_start=global_start,
                               target=target, order=order, window=window, prefetch=prefetch)

    def gather(self, ids):
        """(inputs, outputs) of global IDs: a streamed set leases their
        shards for the call."""
        if self._local is not None:
            return self._local.gather(ids)
        if self.mode is None:
            raise _not_set_up(self.path)
        ids = np.asarray(ids, dtype=np.int64).reshape(-1)
        n = len(self)
        ids = np.where(ids < 0, ids + n, ids)
        if ids.size and (ids.min() < 0 or ids.max() >= n):
            raise IndexError(f"record IDs out of range for {n} records")
        firsts = np.array([s.first_id for s in self.shards], dtype=np.int64)
        needed = np.unique(np.searchsorted(firsts, ids, side="right") - 1) if ids.size else []
        taken = [int(k) for k in needed if int(k) not in self._leases]
        try:
            for k in taken:
                self.lease(k)
            return self._partial.gather(ids)
        finally:
            for k in taken:
                self.release(k)

    def epoch_order(self, list=0, *, seed=None, epoch=0, shuffle=True, order=None, window=None):
        return self._need_local("epoch_order").epoch_order(list, seed=seed, epoch=epoch, shuffle=shuffle,
                                                             order=order, window=window)

    def _worker_plan(self):
        if self._local is not None:
            return self._local._worker_plan()
        # Streamed: workers open the set from the cache themselves; no part
        # of it is described here.
        return (self.n_in, self.n_out, str(self.input_dtype), 8, len(self), (), (), (), os.getpid())

    @property
    def streamed(self):
        return self._local is None and not self.whole

    def close(self):
        for k in list(self._leases):
            self._leases[k][1] = 1
            self.release(k)
        if self._local is not None:
            self._local.close()
        self._partial.close()
        if self._prefetcher is not None and self._pid == os.getpid():
            self._prefetcher.shutdown(wait=False, cancel_futures=True)
        self._fetcher.close()

    @property
    def closed(self):
        return self._partial.closed

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _not_set_up(path, what="batches"):
    from ._errors import NotSetUpError
    return NotSetUpError(-130, "DIO_ERR_NODATA", "not set up", f"{what} of {path}: call setup() first")
