"""PyTorch datasets and samplers over qorv_dtio datasets.

Importing this module imports torch; ``import qorv_dtio`` alone does not.
Every class takes a dataset file or a set (a set's folder or manifest.json,
or an open ``qorv_dtio.DatasetSet``); over a set, record IDs are global IDs
and come as int64 tensors.

- :class:`RecordDataset`: map-style, one item per record ID; with
  :class:`EpochSampler` and ``torch.utils.data.BatchSampler`` it serves batches
  through ``DataLoader(ds, batch_size=None, sampler=...)``.
- :class:`EpochSampler`: the record IDs of one list in the epoch order of
  ``Dataset.epoch_order``, split over ranks as ``DistributedSampler`` does.
- :class:`BatchDataset`: an ``IterableDataset`` of whole batches whose global
  sequence is the same for any number of workers and ranks, with exact
  resumption through ``state_dict`` / ``load_state_dict``.
- :class:`DataLoader`: ``torch.utils.data.DataLoader`` that counts the batches
  it hands out, so that a :class:`BatchDataset` read by worker processes still
  knows, in the main process, where to resume.
"""
import os
import warnings

import numpy as np
import torch
import torch.distributed as _dist
import torch.utils.data as _data

from . import open as _open_dataset
from ._core import Dataset as _Dataset, DatasetSet as _DatasetSet

__all__ = ["RecordDataset", "EpochSampler", "BatchDataset", "DataLoader"]

_BLOCK_MODES = ("memory", "packed")
_MODES = _BLOCK_MODES + ("file",)


def _tensor(array):
    """A tensor sharing memory with a numpy array.  torch has no uint32, so
    uint32 words come as int32 with the same bits; read-only arrays (views of
    a set-up block) are shared as they are, without torch's warning about
    writing into them."""
    if array.dtype == np.uint32:
        array = array.view(np.int32)
    if array.flags.writeable:
        return torch.from_numpy(array)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return torch.from_numpy(array)


def _check_mode(mode):
    if mode not in _MODES:
        raise ValueError(f"mode must be one of {', '.join(_MODES)}, not {mode!r}")


def _split(rank, world_size):
    """(rank, world_size): the explicit values, else torch.distributed's when
    it is initialised, else a single process."""
    if rank is None or world_size is None:
        grouped = _dist.is_available() and _dist.is_initialized()
        if rank is None:
            rank = _dist.get_rank() if grouped else 0
        if world_size is None:
            world_size = _dist.get_world_size() if grouped else 1
    for name, value in (("rank", rank), ("world_size", world_size)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    rank, world_size = int(rank), int(world_size)
    if world_size < 1:
        raise ValueError(f"world_size must be at least 1, not {world_size}")
    if not 0 <= rank < world_size:
        raise ValueError(f"rank must be in [0, {world_size}), not {rank}")
    return rank, world_size


def _epoch_arg(epoch):
    if isinstance(epoch, bool) or not isinstance(epoch, (int, np.integer)):
        raise TypeError(f"epoch must be an int, not {type(epoch).__name__}")
    if epoch < 0:
        raise ValueError(f"epoch must not be negative, not {epoch}")
    return int(epoch)


class _Opened:
    """A dataset opened and set up on demand in the process that uses it.

    Memory and packed mode: the set-up block is made once and a forked child
    reads the block it inherited (plain memory, shared with the parent); a
    set counts as such only when set-up holds every shard in memory.
    File mode, and any process that got the object by pickling (spawn): the
    process opens and sets up its own handle at its first use, so that no
    handle or descriptor is used across a fork.

    source: a path, or an open Dataset / DatasetSet; one that is set up
    already serves this process (and forked children) as it is, in its own
    mode, and other processes open its path again in that mode (a set with
    its memory budget, so that a worker holds no more than the parent)."""

    def __init__(self, source, mode, inputs, input_dtype, eager):
        self._ds = None
        self._pid = None
        self.memory_budget = 0
        if isinstance(source, (_Dataset, _DatasetSet)):
            if source.mode is not None:
                mode = source.mode
                if isinstance(source, _DatasetSet):
                    self.memory_budget = source.memory_budget
                if mode == "packed" and inputs is None:
                    raise ValueError("a packed Dataset or DatasetSet needs inputs= (the inputs it keeps), so that"
                                     " other processes can set it up the same way")
                self._ds, self._pid = source, os.getpid()
            input_dtype = str(source.input_dtype)
            source = source.path
        _check_mode(mode)
        self.path = os.fspath(source)
        self.mode = mode
        self.inputs = None if inputs is None else np.array(inputs)
        self.input_dtype = input_dtype
        if eager:
            self.get()

    def get(self):
        """The set-up dataset for this process."""
        pid = os.getpid()
        ds = self._ds
        if ds is not None and (self._pid == pid or (self.mode in _BLOCK_MODES and _inherited_block(ds))):
            return ds
        ds = _open_dataset(self.path, input_dtype=self.input_dtype)
        if self.memory_budget:
            ds.setup(mode=self.mode, inputs=self.inputs, memory_budget=self.memory_budget)
        else:
            ds.setup(mode=self.mode, inputs=self.inputs)
        self._ds, self._pid = ds, pid
        return ds

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_ds"] = state["_pid"] = None  # the receiving process opens its own
        return state


def _inherited_block(ds):
    """Whether a forked child may read ds's records from the memory it
    inherited: a file set up in memory, a set whose shards all are."""
    return not isinstance(ds, _DatasetSet) or all(
        inside or shard.records == 0 for inside, shard in zip(ds.shard_in_memory, ds.shards))


def _n_outputs(ds):
    return ds.n_out if isinstance(ds, _DatasetSet) else ds.header.n_out


class _OnDataset:
    """What the datasets below show of the qorv_dtio dataset they read."""

    @property
    def dataset(self):
        """The underlying set-up :class:`qorv_dtio.Dataset` of this process."""
        return self._src.get()

    @property
    def findings(self):
        """The findings of its set-up."""
        return self.dataset.findings


class RecordDataset(_OnDataset, _data.Dataset):
    """Map-style dataset: index = record ID (0 .. len - 1; a global ID over a set).

    ``ds[i]`` gives ``(inputs, outputs)`` tensors of one record; in memory and
    packed mode they share memory with the set-up block (read-only: do not
    write into them).  ``ds[ids]`` with a list, numpy array or tensor of IDs
    gives ``(inputs [B, n_inputs], outputs [B, n_out])`` fresh tensors from one
    gather.  uint32 inputs come as int32 tensors with the same bits."""

    def __init__(self, path, *, mode="memory", inputs=None, input_dtype="float32"):
        self._src = _Opened(path, mode, inputs, input_dtype, eager=True)
        ds = self._src.get()
        self._n = len(ds)
        self.n_inputs = ds.n_inputs
        self.n_outputs = _n_outputs(ds)
        self._views = None
        self._views_pid = None

    def __len__(self):
        return self._n

    def _block(self):
        """Tensors over the block (memory and packed mode); over a set, one
        pair per shard (None for a shard served from its file: past the
        memory budget) and the shards' first IDs."""
        ds = self._src.get()
        if self._views is None or self._views[0] is not ds:
            if isinstance(ds, _DatasetSet):
                views = [ds.shard_views(k) if inside else None for k, inside in enumerate(ds.shard_in_memory)]
                firsts = np.array([shard.first_id for shard in ds.shards], dtype=np.int64)
                self._views = (ds, [None if v is None else _tensor(v.inputs) for v in views],
                               [None if v is None else _tensor(v.outputs) for v in views], firsts)
            else:
                self._views = (ds, _tensor(ds.inputs), _tensor(ds.outputs), None)
        return self._views[1:]

    def _index(self, index):
        if isinstance(index, (bool, np.bool_)):
            raise TypeError("a record index must be an int, not bool")
        if isinstance(index, (int, np.integer)):
            i = int(index)
            if i < 0:
                i += self._n
            if not 0 <= i < self._n:
                raise IndexError(f"record index {index} out of range for {self._n} records")
            return i
        if isinstance(index, torch.Tensor):
            index = index.numpy()
        ids = np.asarray(index)
        if ids.ndim > 1 or (ids.size and ids.dtype.kind not in "iu"):
            raise TypeError("record IDs must be an int or a 1-D sequence of ints")
        if ids.ndim == 0:
            return self._index(int(ids))
        ids = ids.astype(np.int64)
        ids = np.where(ids < 0, ids + self._n, ids)
        if ids.size and (ids.min() < 0 or ids.max() >= self._n):
            raise IndexError(f"record IDs out of range for {self._n} records")
        return ids

    def __getitem__(self, index):
        ids = self._index(index)
        if self._src.mode in _BLOCK_MODES:
            inputs, outputs, firsts = self._block()
            if firsts is not None:  # a set: a view of one record in its shard's block, or one gather
                if not isinstance(ids, int):
                    return self._from_file(ids)
                k = int(np.searchsorted(firsts, ids, side="right")) - 1
                if inputs[k] is None:
                    return self._from_file(ids)
                return inputs[k][ids - firsts[k]], outputs[k][ids - firsts[k]]
            if isinstance(ids, int):
                return inputs[ids], outputs[ids]
            t = torch.from_numpy(ids)
            return inputs.index_select(0, t), outputs.index_select(0, t)
        return self._from_file(ids)

    def _from_file(self, ids):
        # File mode (and many IDs of a set): one gather through this process's handle.
        single = isinstance(ids, int)
        x, y = self._src.get().gather([ids] if single else ids)
        x, y = _tensor(x), _tensor(y)
        return (x[0], y[0]) if single else (x, y)

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_views"] = state["_views_pid"] = None
        return state


class EpochSampler(_data.Sampler):
    """Record IDs of list ``list`` in the order of ``Dataset.epoch_order(list,
    seed=seed, epoch=e, shuffle=shuffle)``, this rank's share.

    As ``DistributedSampler``: the order is padded by repeating it from its
    start to a multiple of ``world_size`` (or, with ``drop_last``, cut to one)
    and rank ``r`` takes every ``world_size``-th ID from position ``r``.  The
    ranks' parts are disjoint (apart from the padding) and their union is the
    list.  ``rank`` / ``world_size`` default to torch.distributed's when it
    is initialised.  ``dataset_or_path``: a :class:`RecordDataset`, a
    ``qorv_dtio.Dataset`` or ``qorv_dtio.DatasetSet`` that is set up, or a
    path of a file or a set (opened and set up in file mode here)."""

    def __init__(self, dataset_or_path, list=0, *, seed=0, shuffle=True, rank=None, world_size=None,
                 drop_last=False):
        if isinstance(dataset_or_path, RecordDataset):
            self._src = dataset_or_path._src
        elif isinstance(dataset_or_path, (str, bytes, os.PathLike)):
            self._src = _Opened(dataset_or_path, "file", None, "float32", eager=True)
        elif hasattr(dataset_or_path, "epoch_order"):
            self._src = None
            self._ds = dataset_or_path
        else:
            raise TypeError("EpochSampler needs a RecordDataset, a qorv_dtio.Dataset or DatasetSet, or a path, not "
                            + type(dataset_or_path).__name__)
        if isinstance(list, bool) or not isinstance(list, (int, np.integer)) or not 0 <= list <= 3:
            raise ValueError(f"list must be 0, 1, 2 or 3, not {list!r}")
        self.list = int(list)
        self.seed = seed
        self.shuffle = bool(shuffle)
        self.drop_last = bool(drop_last)
        self.rank, self.world_size = _split(rank, world_size)
        self.epoch = 0
        self.n_records = len(self._dataset().ids(self.list))
        w = self.world_size
        self.num_samples = self.n_records // w if self.drop_last else -(-self.n_records // w)
        self.total_size = self.num_samples * w

    def _dataset(self):
        return self._ds if self._src is None else self._src.get()

    def set_epoch(self, epoch):
        self.epoch = _epoch_arg(epoch)

    def __len__(self):
        return self.num_samples

    def __iter__(self):
        order = self._dataset().epoch_order(self.list, seed=self.seed, epoch=self.epoch, shuffle=self.shuffle)
        n = len(order)
        if n == 0 or self.total_size == 0:
            return iter(())
        if self.total_size > n:
            order = np.resize(order, self.total_size)  # repeats from the start
        part = order[self.rank:self.total_size:self.world_size]
        return iter(part.tolist())


_STATE_KEYS = ("list", "batch_size", "shuffle", "seed", "drop_last", "rank", "world_size", "records")


class BatchDataset(_OnDataset, _data.IterableDataset):
    """Iterable dataset of whole batches ``(ids, inputs, outputs)`` (int32 for
    a file, int64 for a set; input dtype; float32 tensors) from
    ``Dataset.batches`` / ``DatasetSet.batches``.

    The epoch's global batch sequence depends only on (seed, epoch):
    rank ``r`` of ``W`` takes global batches ``r, r + W, ...`` and DataLoader
    worker ``w`` of ``K`` this rank's batches ``w, w + K, ...``, which the
    DataLoader hands out in their rank-local order.  Use it with
    ``batch_size=None``.  Memory and packed mode set up in the constructor, so
    forked workers read the parent's block; spawned workers and file mode
    open and set up their own handle.  ``rank`` / ``world_size`` default to
    torch.distributed's when it is initialised.

    Resumption: ``state_dict()`` gives the epoch and the number of this rank's
    batches consumed so far, counted in the main process: by the dataset
    itself when the DataLoader has no workers, by :class:`DataLoader` when it
    has.  ``load_state_dict(state)`` makes the next iteration continue with
    the next batch (``set_epoch`` of the state's epoch keeps that); another
    ``set_epoch`` starts that epoch at its first batch.
    """

    def __init__(self, path, list=0, *, batch_size=256, seed=0, shuffle=True, drop_last=False, mode="memory",
                 inputs=None, input_dtype="float32", rank=None, world_size=None):
        super().__init__()
        self._src = _Opened(path, mode, inputs, input_dtype, eager=True)
        self.list = list
        self.batch_size = batch_size
        self.seed = seed
        self.shuffle = bool(shuffle)
        self.drop_last = bool(drop_last)
        self._rank_arg, self._world_arg = rank, world_size
        self._where = None
        self.epoch = 0
        self._start = 0      # first rank-local batch of the next iteration
        self._consumed = 0   # rank-local batches of this epoch handed out so far
        self._resuming = False  # a loaded state waits for its iteration
        self._worker_arrays = False  # workers yield numpy arrays (see DataLoader)
        self._epoch_cache = (None, None)
        self._batches(0, 1, 0, 1, 0)  # checks every argument here rather than in a worker

    # -- where this process stands -------------------------------------------------------------
    def _world(self):
        # Settled anew in the main process (the process group may have come
        # up since); a worker keeps what its copy carries.
        if self._where is None or _data.get_worker_info() is None:
            self._where = _split(self._rank_arg, self._world_arg)
        return self._where

    @property
    def rank(self):
        return self._world()[0]

    @property
    def world_size(self):
        return self._world()[1]

    def _batches(self, rank, world_size, worker, num_workers, start):
        return self._src.get().batches(self.list, self.batch_size, self.shuffle, self.seed, self.epoch,
                                       self.drop_last, rank=rank, world_size=world_size, worker=worker,
                                       num_workers=num_workers, start=start)

    def __len__(self):
        """This rank's batches in an epoch."""
        return self._epoch_start()[1]

    # -- epochs and resumption -----------------------------------------------------------------
    def set_epoch(self, epoch):
        """The next iteration reads epoch ``epoch`` from its first batch, or,
        right after ``load_state_dict`` of a state of that epoch, from where
        the state says."""
        epoch = _epoch_arg(epoch)
        if not (self._resuming and epoch == self.epoch):
            self._start = self._consumed = 0
            self._resuming = False
        self.epoch = epoch

    def _epoch_start(self):
        """The iterator state of this rank's epoch at its start and the
        epoch's length, cached per epoch: making them computes the order."""
        key = (self.epoch,) + self._world()
        if self._epoch_cache[0] != key:
            it = self._batches(key[1], key[2], 0, 1, 0)
            self._epoch_cache = (key, (it.state_dict(), len(it)))
        return self._epoch_cache[1]

    def state_dict(self):
        state = dict(self._epoch_start()[0])
        state["start"] = self._consumed
        return state

    def load_state_dict(self, state):
        if not isinstance(state, dict):
            raise TypeError(f"state must be a dict, not {type(state).__name__}")
        missing = [k for k in _STATE_KEYS + ("epoch", "start") if k not in state]
        if missing:
            raise ValueError("state lacks " + ", ".join(missing))
        mine = self._epoch_start()[0]
        for key in _STATE_KEYS:
            if state[key] != mine[key]:
                what = "the dataset changed" if key == "records" else "it was saved with another setting"
                raise ValueError(f"state does not fit this dataset ({key} {state[key]!r} here {mine[key]!r}:"
                                 f" {what})")
        epoch = _epoch_arg(state["epoch"])
        start = state["start"]
        if isinstance(start, bool) or not isinstance(start, (int, np.integer)) or start < 0:
            raise ValueError(f"state's start must be a non-negative int, not {start!r}")
        if start > len(self):  # the same count in every epoch
            raise ValueError(f"state's start {start} is past this rank's {len(self)} batches")
        self.epoch = epoch
        self._start = self._consumed = int(start)
        self._resuming = True

    def _take_start(self):
        """The first batch of the iteration beginning now; later ones begin
        the epoch afresh, as a sampler's would."""
        start = self._start
        self._start = 0
        self._consumed = start
        self._resuming = False
        return start

    # -- iteration ----------------------------------------------------------------------------
    def __iter__(self):
        info = _data.get_worker_info()
        if info is None:
            # Main process: this object counts what it hands out.
            it = self._batches(*self._world(), 0, 1, self._take_start())
            return self._counted(it)
        # A worker: its copy was taken when the DataLoader's iteration began.
        rank, world = self._world()
        it = self._batches(rank, world, info.id, info.num_workers, self._start)
        if self._worker_arrays:
            return it
        return (tuple(_tensor(a) for a in b) for b in it)

    def _counted(self, it):
        for batch in it:
            self._consumed += 1
            yield tuple(_tensor(a) for a in batch)

    def __getstate__(self):
        self._world()  # spawned workers see no process group: settle the split here
        return self.__dict__.copy()


def _pass_through(batch):
    return batch


class DataLoader(_data.DataLoader):
    """``torch.utils.data.DataLoader`` that, over a :class:`BatchDataset`
    read by worker processes, counts in the main process the batches it hands
    out, so that the dataset's ``state_dict()`` tells where to resume.  It
    defaults to ``batch_size=None`` (the dataset yields whole batches) and
    refuses ``persistent_workers``, whose workers would keep an old epoch and
    position.

    Unless a ``collate_fn`` or ``pin_memory=True`` is given, its workers send
    each batch as numpy arrays through the result queue and the main process
    makes the tensors (sharing the received arrays' memory): torch's own
    hand-over of a worker's tensors (a shared-memory segment and a socket
    connection per tensor) costs several times more than gathering the
    batch."""

    def __init__(self, dataset, *args, batch_size=None, **kwargs):
        if isinstance(dataset, BatchDataset) and kwargs.get("persistent_workers"):
            raise ValueError("persistent_workers keep the epoch and position of their first iteration;"
                             " a BatchDataset needs fresh workers each epoch")
        self._arrays = (isinstance(dataset, BatchDataset) and "collate_fn" not in kwargs
                        and not kwargs.get("pin_memory", False))
        if self._arrays:
            kwargs["collate_fn"] = _pass_through
        super().__init__(dataset, *args, batch_size=batch_size, **kwargs)

    def __iter__(self):
        ds = self.dataset
        if not isinstance(ds, BatchDataset) or self.num_workers == 0:
            return super().__iter__()
        ds._world()  # the split the workers' copies carry
        ds._worker_arrays = self._arrays
        try:
            it = super().__iter__()
        finally:
            ds._worker_arrays = False
        # The workers have their copies (forked or pickled) by now.
        ds._take_start()
        return self._counted(it, ds, self._arrays)

    @staticmethod
    def _counted(it, ds, arrays):
        for batch in it:
            ds._consumed += 1
            yield tuple(_tensor(a) for a in batch) if arrays else batch
