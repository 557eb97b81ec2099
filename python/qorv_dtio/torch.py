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
import multiprocessing as _mp
import multiprocessing.context as mp_context
import multiprocessing.reduction as _reduction
import os
import socket as _socket
import sys
import warnings

import numpy as np
import torch
import torch.distributed as _dist
import torch.utils.data as _data

from . import _core, _workers
from . import open as _open_dataset
from ._core import Dataset as _Dataset, DatasetSet as _DatasetSet

__all__ = ["RecordDataset", "EpochSampler", "BatchDataset", "DataLoader"]

_BLOCK_MODES = ("memory", "packed")
_MODES = _BLOCK_MODES + ("file",)
# Blocks that workers started afresh can map (the memory service shares
# blocks on Linux only).
_SHARE_BLOCKS = sys.platform.startswith("linux")
# The memory service shares blocks of at least this size; workers read
# smaller ones from the file.
_SHAREABLE_BYTES = 8 << 20
# The loader's own worker processes need descriptor passing.
_OWN_WORKERS = hasattr(_socket, "send_fds") and hasattr(_socket, "AF_UNIX")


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


def _check_split_args(rank, world_size):
    """The explicit rank and world_size, checked when given (the rest is
    settled when the process group is known)."""
    for name, value in (("rank", rank), ("world_size", world_size)):
        if value is not None and (isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer))):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if world_size is not None and world_size < 1:
        raise ValueError(f"world_size must be at least 1, not {world_size}")
    if rank is not None and (rank < 0 or (world_size is not None and rank >= world_size)):
        raise ValueError(f"rank must be in [0, {world_size if world_size is not None else 'world_size'}), not {rank}")


def _split(rank, world_size):
    """(rank, world_size): the explicit values, else torch.distributed's when
    it is initialised, else a single process."""
    if rank is None or world_size is None:
        grouped = _dist.is_available() and _dist.is_initialized()
        if rank is None:
            rank = _dist.get_rank() if grouped else 0
        if world_size is None:
            world_size = _dist.get_world_size() if grouped else 1
    _check_split_args(rank, world_size)
    rank, world_size = int(rank), int(world_size)
    if world_size < 1:
        raise ValueError(f"world_size must be at least 1, not {world_size}")
    if not 0 <= rank < world_size:
        raise ValueError(f"rank must be in [0, {world_size}), not {rank}")
    return rank, world_size


def _seed_arg(seed, generator):
    """The seed of epoch orders: seed (an int in 0..2**64-1), else one drawn
    from generator (a torch.Generator, as torch's samplers take), else 0."""
    if generator is not None:
        if seed is not None:
            raise ValueError("give seed or generator, not both")
        if not isinstance(generator, torch.Generator):
            raise TypeError(f"generator must be a torch.Generator, not {type(generator).__name__}")
        return int(torch.empty((), dtype=torch.int64).random_(generator=generator).item()) & (2**63 - 1)
    if seed is None:
        return 0
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an int, not {type(seed).__name__}")
    if not 0 <= seed < 2**64:
        raise ValueError(f"seed must be in 0..2**64-1, not {seed}")
    return int(seed)


def _epoch_arg(epoch):
    if isinstance(epoch, bool) or not isinstance(epoch, (int, np.integer)):
        raise TypeError(f"epoch must be an int, not {type(epoch).__name__}")
    if epoch < 0:
        raise ValueError(f"epoch must not be negative, not {epoch}")
    return int(epoch)


class _Opened:
    """A dataset opened and set up on demand in the process that uses it.

    The process that sets it up (the owner) reads it through the Dataset /
    DatasetSet; any other process (a DataLoader worker, forked or started
    afresh) reads records through a RecordReader made from the owner's plan
    of where each record lies: the block it inherited (fork), the shareable
    block mapped through its descriptor (spawn), or the file by position.
    No other process sets the dataset up again.

    source: a path, or an open Dataset / DatasetSet; one that is set up
    already serves as it is, in its own mode.  share: set a path up in
    memory or packed mode with a shareable block (Linux), which workers
    started afresh (spawn, forkserver) map rather than read the file; None
    chooses it when the default start method of processes is not fork.
    Forked workers read a private block as well, and faster (it takes huge
    pages, and a fork copies its page tables rather than leaving every page
    to fault again)."""

    def __init__(self, source, mode, inputs, input_dtype, eager, share=None, remote=None):
        # A set at a URL (a RemoteSet here): remote holds open()'s cache and
        # fetching options; mode None is "memory", or "file" for a set
        # streamed through a cache smaller than it.
        self.remote = _remote_args(source, remote)
        self.streamed = False
        if mode is None and self.remote is None:
            mode = "memory"
        if share is None:
            share = (_mp.get_start_method(allow_none=True) or _mp.get_all_start_methods()[0]) != "fork"
        self.share = bool(share) and _SHARE_BLOCKS
        self._ds = None
        self._pid = None
        self._plan = None
        self._reader = None
        self._reader_pid = None
        self._block_fds = None
        self.memory_budget = 0
        if _is_remote_set(source):
            self.remote = source.reopen_args()
            self.streamed = source.streamed
            if source.mode is not None:
                mode = source.mode
                self._ds, self._pid = self._served(source), os.getpid()
            input_dtype = str(source.input_dtype)
            source = source.path
        elif isinstance(source, (_Dataset, _DatasetSet)):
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
        if mode is not None:
            _check_mode(mode)
        self.path = source if self.remote is not None else os.fspath(source)
        self.mode = mode
        self.inputs = None if inputs is None else np.array(inputs)
        self.input_dtype = input_dtype
        if eager:
            self.get()

    def _served(self, ds):
        """What serves a set-up dataset here: a set at a URL that is whole
        in the cache serves as the local set of its cache folder (the
        RemoteSet kept, holding its shards)."""
        self._holder = None
        if _is_remote_set(ds) and not ds.streamed:
            self._holder = ds
            return ds._local
        return ds

    @property
    def owner(self):
        """Whether this process set the dataset up (and reads it itself)."""
        return self._ds is not None and self._pid == os.getpid()

    def get(self):
        """The set-up dataset for this process (another process sets it up
        afresh here: use reader() there to read records)."""
        if self.owner:
            return self._ds
        remote = dict(self.remote or {})
        remote["input_dtype"] = self.input_dtype
        ds = _open_dataset(self.path, **remote)
        if self.remote is not None:
            # Other processes open it from the cache, without the manifest fetched again.
            self.remote = ds.reopen_args()
            self.streamed = ds.streamed
            if self.mode is None:
                self.mode = "file" if ds.streamed else "memory"
        extra = {"shared": self.share} if self.mode in _BLOCK_MODES else {}
        if self.memory_budget:
            extra["memory_budget"] = self.memory_budget
        ds.setup(mode=self.mode, inputs=self.inputs, **extra)
        self._ds, self._pid = self._served(ds), os.getpid()
        self._plan = self._reader = None
        return ds

    def plan(self):
        """Where the owner's records lie (made in the owner, kept)."""
        if self._plan is None or self._plan[0] is not self._ds:
            self._plan = (self._ds, self._ds._worker_plan())
        return self._plan[1]

    def reader(self):
        """A RecordReader for this process (not the owner)."""
        pid = os.getpid()
        if self._reader is not None and self._reader_pid == pid:
            return self._reader
        if self._plan is None:
            raise RuntimeError(f"{self.path}: no plan of its records reached this process; "
                               "it was not set up where this object came from")
        plan = self._plan[1]
        inherited = self._plan[0] is not None and plan[8] == os.getppid()
        regions = []
        if not inherited and self._block_fds:
            for fd, (_fd, length) in zip(self._block_fds, plan[7]):
                regions.append(_core.SharedRegion.map(fd, length, False))
                os.close(fd)
            self._block_fds = None
        self._reader = _core.RecordReader(plan, inherited, regions)
        self._reader_pid = pid
        return self._reader

    def __getstate__(self):
        state = self.__dict__.copy()
        state["_ds"] = state["_pid"] = None  # the receiving process does not set it up again
        state["_reader"] = state["_reader_pid"] = None
        state["_block_fds"] = None
        state["_holder"] = None
        if self.owner:
            plan = self.plan()
            state["_plan"] = (None, plan)
            # Descriptors of shareable blocks go along only to a process
            # being started (spawn, forkserver), which receives them.
            if plan[7] and mp_context.get_spawning_popen() is not None:
                state["_block_fds"] = [_reduction.DupFd(fd) for fd, _length in plan[7]]
        elif self._plan is not None:
            state["_plan"] = (None, self._plan[1])
        return state

    def __setstate__(self, state):
        self.__dict__.update(state)
        fds = self._block_fds
        if fds:
            self._block_fds = [f.detach() if hasattr(f, "detach") else f for f in fds]


def _n_outputs(ds):
    return ds.n_out if isinstance(ds, _DatasetSet) or _is_remote_set(ds) else ds.header.n_out


def _is_remote_set(source):
    return type(source).__name__ == "RemoteSet" and type(source).__module__ == "qorv_dtio._remote"


def _remote_args(source, remote):
    """open()'s options for a set at a URL, or None for a local source."""
    from ._fetch import is_url
    if _is_remote_set(source):
        return source.reopen_args()
    if not is_url(source):
        if remote:
            raise TypeError("cache_dir, cache_limit and remote_options are for sets at a URL, not for a local path")
        return None
    return dict(remote or {})


def _remote_kwargs(cache_dir, cache_limit, remote_options):
    """The remote= of _Opened from a torch dataset's arguments."""
    remote = dict(remote_options or {})
    if cache_dir is not None:
        remote["cache_dir"] = cache_dir
    if cache_limit is not None:
        remote["cache_limit"] = cache_limit
    return remote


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


def _check_transform(transform):
    if transform is not None and not callable(transform):
        raise TypeError(f"transform must be callable, not {type(transform).__name__}")
    return transform


_TARGETS = ("outputs", "class", "both")


def _target_patterns(target, ds):
    """The class patterns a target needs (None for "outputs")."""
    if target not in _TARGETS:
        raise ValueError(f"target must be one of {', '.join(map(repr, _TARGETS))}, not {target!r}")
    if target == "outputs":
        return None
    classes = ds.findings.classes
    if classes is None:
        raise ValueError(f"target={target!r} needs outputs that set-up found to be classes")
    return np.array(classes.patterns)


def _with_target(target, patterns, inputs, outputs, lead=()):
    """(*lead, inputs, outputs), with the outputs' class indices (int64
    tensors) in their place or after them as target asks."""
    if target == "outputs":
        return lead + (inputs, outputs)
    one = outputs.dim() == 1
    rows = outputs.reshape(1, -1) if one else outputs
    classes = torch.from_numpy(_core.class_index(rows.numpy(), patterns))
    if one:
        classes = classes[0]
    return lead + ((inputs, classes) if target == "class" else (inputs, outputs, classes))


def _list_arg(value, allow_none):
    if value is None and allow_none:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= value <= 3:
        raise ValueError(f"list must be 0, 1, 2 or 3{' or None' if allow_none else ''}, not {value!r}")
    return int(value)


class RecordDataset(_OnDataset, _data.Dataset):
    """Map-style dataset of records ``(inputs, outputs)``: item ``i`` is
    record ``i`` (a global ID over a set), or with ``list=k`` the ``i``-th
    record of list ``k`` in file order (``ids`` gives each item's record ID).

    ``ds[i]`` gives ``(inputs, outputs)`` tensors of one record, fresh
    copies (``copy=False``: in memory and packed mode, in the process that
    set the dataset up, read-only views of the set-up block instead: do not
    write into them).  ``ds[items]`` with a slice, a list, numpy array or
    tensor of item indices gives ``(inputs [B, n_inputs], outputs [B,
    n_out])`` fresh tensors from one gather.  In a DataLoader worker every
    item is a fresh copy, read without setting the dataset up again.  uint32
    inputs come as int32 tensors with the same bits.  ``transform(item)``,
    when given, maps every item before it is returned (in the process that
    reads it: a worker).  ``target="class"`` gives each record's class index
    (an int64 tensor, what CrossEntropyLoss takes; -1 for an output that is
    no class) in place of its outputs, ``"both"`` after them.  ``targets``
    and ``classes``: see their docs."""

    def __init__(self, path, list=None, *, mode=None, inputs=None, input_dtype="float32", transform=None,
                 share_memory=None, copy=True, target="outputs", cache_dir=None, cache_limit=None,
                 remote_options=None):
        self.list = _list_arg(list, allow_none=True)
        self._src = _Opened(path, mode, inputs, input_dtype, eager=True, share=share_memory,
                            remote=_remote_kwargs(cache_dir, cache_limit, remote_options))
        self.transform = _check_transform(transform)
        self.copy = bool(copy)
        ds = self._src.get()
        self.target = target
        self._patterns = _target_patterns(target, ds)
        self._src.plan()  # made here, so that every worker process has it
        self._ids = None if self.list is None else np.asarray(ds.ids(self.list), dtype=np.int64)
        self._n = len(ds) if self._ids is None else len(self._ids)
        self.n_inputs = ds.n_inputs
        self.n_outputs = _n_outputs(ds)
        self._targets = None
        self._views = None
        self._views_pid = None

    def __len__(self):
        return self._n

    @property
    def ids(self):
        """Each item's record ID (int64; over a set, global IDs)."""
        return np.arange(self._n, dtype=np.int64) if self._ids is None else self._ids.copy()

    @property
    def targets(self):
        """Each item's class index, an int64 tensor (what CrossEntropyLoss
        and samplers weighting by class take), for a dataset whose outputs
        set-up found to be classes; AttributeError otherwise."""
        if self._targets is None:
            findings = self._src.get().findings
            if not findings.flags.classes:
                raise AttributeError("targets: set-up found no classes in the outputs; use the outputs themselves")
            self._targets = torch.from_numpy(np.asarray(findings.class_of(self.ids), dtype=np.int64))
        return self._targets

    @property
    def classes(self):
        """The class names in class-index order: the names the dataset
        carries, else "0", "1", ...; AttributeError without classes."""
        ds = self._src.get()
        findings = ds.findings
        if not findings.flags.classes:
            raise AttributeError("classes: set-up found no classes in the outputs")
        names = getattr(ds, "class_names", None)
        count = len(findings.classes.counts)
        return list(names) if names is not None and len(names) == count else [str(k) for k in range(count)]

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
        """The record ID (an int) or IDs (an int64 array) of the items index."""
        if isinstance(index, (bool, np.bool_)):
            raise TypeError("an item index must be an int, not bool")
        if isinstance(index, (int, np.integer)):
            i = int(index)
            if i < 0:
                i += self._n
            if not 0 <= i < self._n:
                raise IndexError(f"item index {index} out of range for {self._n} items")
            return i if self._ids is None else int(self._ids[i])
        if isinstance(index, slice):
            pos = np.arange(self._n, dtype=np.int64)[index]
            return pos if self._ids is None else self._ids[pos]
        if isinstance(index, torch.Tensor):
            index = index.numpy()
        pos = np.asarray(index)
        if pos.ndim > 1 or (pos.size and pos.dtype.kind not in "iu"):
            raise TypeError("item indices must be an int, a slice or a 1-D sequence of ints")
        if pos.ndim == 0:
            return self._index(int(pos))
        pos = pos.astype(np.int64)
        pos = np.where(pos < 0, pos + self._n, pos)
        if pos.size and (pos.min() < 0 or pos.max() >= self._n):
            raise IndexError(f"item indices out of range for {self._n} items")
        return pos if self._ids is None else self._ids[pos]

    def __getitem__(self, index):
        item = _with_target(self.target, self._patterns, *self._item(self._index(index)))
        return item if self.transform is None else self.transform(item)

    def _item(self, ids):
        if not self._src.owner:
            return self._from_reader(ids)
        if self._src.mode in _BLOCK_MODES:
            inputs, outputs, firsts = self._block()
            if firsts is not None:  # a set: a view of one record in its shard's block, or one gather
                if not isinstance(ids, int):
                    return self._from_file(ids)
                k = int(np.searchsorted(firsts, ids, side="right")) - 1
                if inputs[k] is None:
                    return self._from_file(ids)
                return self._own(inputs[k][ids - firsts[k]], outputs[k][ids - firsts[k]])
            if isinstance(ids, int):
                return self._own(inputs[ids], outputs[ids])
            t = torch.from_numpy(ids)
            return inputs.index_select(0, t), outputs.index_select(0, t)
        return self._from_file(ids)

    def _own(self, x, y):
        # A record is small: a copy keeps in-place transforms off the block.
        return (x.clone(), y.clone()) if self.copy else (x, y)

    def _from_file(self, ids):
        # File mode (and many IDs of a set): one gather through this process's handle.
        single = isinstance(ids, int)
        x, y = self._src.get().gather([ids] if single else ids)
        x, y = _tensor(x), _tensor(y)
        return (x[0], y[0]) if single else (x, y)

    def _from_reader(self, ids):
        # A worker: what the owner's plan says, without a set-up here.
        single = isinstance(ids, int)
        x, y = self._src.reader().gather([ids] if single else ids)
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
    path of a file or a set (opened and set up in file mode here).  Over a
    ``RecordDataset`` of one list (``list=k``) it yields that dataset's item
    indices (the same records, in the same order) and ``list`` defaults to
    the dataset's.  ``seed`` or, as torch's samplers take it, a
    ``generator`` to draw the seed from once."""

    def __init__(self, dataset_or_path, list=None, *, seed=None, shuffle=True, rank=None, world_size=None,
                 drop_last=False, generator=None):
        self._items = None
        if isinstance(dataset_or_path, RecordDataset):
            self._src = dataset_or_path._src
            if dataset_or_path.list is not None:
                if list is not None and list != dataset_or_path.list:
                    raise ValueError(f"list={list!r} for a RecordDataset of list {dataset_or_path.list}")
                list = dataset_or_path.list
                ids = dataset_or_path._ids
                sorter = np.argsort(ids, kind="stable")
                self._items = (ids[sorter], sorter)
        elif isinstance(dataset_or_path, (str, bytes, os.PathLike)):
            self._src = _Opened(dataset_or_path, "file", None, "float32", eager=True)
        elif hasattr(dataset_or_path, "epoch_order"):
            self._src = None
            self._ds = dataset_or_path
        else:
            raise TypeError("EpochSampler needs a RecordDataset, a qorv_dtio.Dataset or DatasetSet, or a path, not "
                            + type(dataset_or_path).__name__)
        self.list = _list_arg(0 if list is None else list, allow_none=False)
        self.seed = _seed_arg(seed, generator)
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
        if self._items is not None:  # record IDs to the dataset's item indices
            sorted_ids, sorter = self._items
            part = sorter[np.searchsorted(sorted_ids, part)]
        return iter(part.tolist())


# What a state must agree on with the dataset it is loaded into.
_SAME_KEYS = ("list", "batch_size", "shuffle", "seed", "drop_last", "records", "order", "window")
_STATE_INTS = ("version", "list", "batch_size", "seed", "epoch", "rank", "world_size", "records", "start",
               "global_start")
_STATE_BOOLS = ("shuffle", "drop_last")


def _order_args(order, window):
    """(order, window) of a BatchDataset: ("full", None) or ("shards", W)."""
    if order is None or order == "full":
        if window is not None:
            raise ValueError("window= goes with order='shards' (the full shuffle has no windows)")
        return "full", None
    if order != "shards":
        raise ValueError(f"order must be 'full' or 'shards', not {order!r}")
    if window is None:
        return "shards", 1
    if isinstance(window, bool) or not isinstance(window, (int, np.integer)) or window < 1:
        raise ValueError(f"window must be a number of shards (an int >= 1), not {window!r}")
    return "shards", int(window)


def _state_int(state, key):
    v = state[key]
    if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
        raise ValueError(f"state's {key} must be an int, not {v!r}")
    return int(v)


def _checked_state(state):
    """The state's values, checked for keys and types (ValueError)."""
    if not isinstance(state, dict):
        raise TypeError(f"state must be a dict, not {type(state).__name__}")
    version = state.get("version")
    need = set(_STATE_INTS + _STATE_BOOLS)
    if "order" in state or "window" in state:
        need |= {"order", "window"}
    if version == 1:  # written before states said how far the job got: global batch 0
        need.discard("global_start")
    missing = sorted(need - set(state))
    if missing:
        raise ValueError("state lacks " + ", ".join(missing))
    extra = sorted(set(state) - need)
    if extra:
        raise ValueError("state has keys no BatchDataset writes: " + ", ".join(map(str, extra)))
    out = {key: _state_int(state, key) for key in need if key in _STATE_INTS}
    if out["version"] not in (1, 2):
        raise ValueError(f"state's version must be 1 or 2, not {out['version']}")
    for key in _STATE_BOOLS:
        v = state[key]
        if not isinstance(v, (bool, np.bool_)):
            raise ValueError(f"state's {key} must be a bool, not {v!r}")
        out[key] = bool(v)
    out.setdefault("global_start", 0)
    # A windowed order's state says so (order "shards" and its window); the
    # full shuffle's has neither.
    out["order"], out["window"] = _order_args(state.get("order"), state.get("window"))
    for key in ("start", "global_start", "records", "epoch"):
        if out[key] < 0:
            raise ValueError(f"state's {key} must not be negative, not {out[key]}")
    if out["world_size"] < 1 or not 0 <= out["rank"] < out["world_size"]:
        raise ValueError(f"state's rank {out['rank']} and world_size {out['world_size']} do not fit")
    if out["batch_size"] < 1:
        raise ValueError(f"state's batch_size must be positive, not {out['batch_size']}")
    return out


class BatchDataset(_OnDataset, _data.IterableDataset):
    """Iterable dataset of whole batches ``(ids, inputs, outputs)`` (int32 for
    a file, int64 for a set; input dtype; float32 tensors) from
    ``Dataset.batches`` / ``DatasetSet.batches``.

    The epoch's global batch sequence depends only on (seed, epoch):
    rank ``r`` of ``W`` takes global batches ``r, r + W, ...`` and DataLoader
    worker ``w`` of ``K`` this rank's batches ``w, w + K, ...``, which the
    DataLoader hands out in their rank-local order.  Use it with
    :class:`DataLoader` (``batch_size=None``).  Memory and packed mode set
    up in the constructor; workers read the records without setting up
    again.  ``rank`` / ``world_size`` default to torch.distributed's when it
    is initialised.  ``target="class"`` gives each record's class index
    (int64, what CrossEntropyLoss takes; -1 for an output that is no class)
    in place of the outputs, ``"both"`` after them: ``(ids, inputs,
    classes)`` or ``(ids, inputs, outputs, classes)``.  ``transform(batch)``,
    when given, maps each batch of tensors before it is handed out, in the
    worker that read it (or in this process without workers).

    Resumption: ``state_dict()`` gives the epoch and how far the job got
    in it, counted in the main process (by the dataset itself without
    workers, by :class:`DataLoader` with them).  ``load_state_dict(state)``
    continues with the next batch, also on another number of ranks or
    workers; ``set_epoch`` of the state's epoch keeps that, another
    ``set_epoch`` starts that epoch at its first batch.
    """

    def __init__(self, path, list=0, *, batch_size=256, seed=0, shuffle=True, drop_last=False, mode=None,
                 inputs=None, input_dtype="float32", rank=None, world_size=None, transform=None,
                 share_memory=None, target="outputs", order=None, window=None, prefetch=None, cache_dir=None,
                 cache_limit=None, remote_options=None):
        super().__init__()
        self._src = _Opened(path, mode, inputs, input_dtype, eager=True, share=share_memory,
                            remote=_remote_kwargs(cache_dir, cache_limit, remote_options))
        self.order, self.window = _order_args(order, window)
        if prefetch is not None and (isinstance(prefetch, bool) or not isinstance(prefetch, int) or prefetch < 0):
            raise ValueError(f"prefetch must be a number of shards (an int >= 0), not {prefetch!r}")
        self.prefetch = prefetch
        self.transform = _check_transform(transform)
        self.target = target
        self._patterns = _target_patterns(target, self._src.get())
        self.list = list
        self.batch_size = batch_size
        self.seed = seed
        self.shuffle = bool(shuffle)
        self.drop_last = bool(drop_last)
        _check_split_args(rank, world_size)
        self._rank_arg, self._world_arg = rank, world_size
        self._where = None
        self.epoch = 0
        self._next = (0, 0)    # (global_start, start) of the next iteration
        self._segment = 0      # global_start of the iteration under way (or the last)
        self._consumed = 0     # its rank-local batches handed out so far
        self._resuming = False  # a loaded state waits for its iteration
        it = self._batches(0, 1, 0, 1, 0, 0)  # checks every argument here rather than in a worker
        self._records = it.state_dict()["records"]
        self._src.plan()  # made here, so that every worker process has it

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

    def _batches(self, rank, world_size, worker, num_workers, start, global_start, epoch=None):
        extra = {"order": self.order, "window": self.window} if self.order == "shards" else {}
        if self._src.streamed:
            extra["prefetch"] = self.prefetch
        return self._src.get().batches(self.list, self.batch_size, self.shuffle, self.seed,
                                       self.epoch if epoch is None else epoch, self.drop_last, rank=rank,
                                       world_size=world_size, worker=worker, num_workers=num_workers, start=start,
                                       global_start=global_start, target=self.target, **extra)

    def _plan(self, global_start):
        rank, world = self._world()
        return _core.BatchPlan(self._records, self.batch_size, self.drop_last, global_start, rank, world)

    def __len__(self):
        """This rank's batches in the epoch (from the point a loaded state
        resumes at)."""
        return self._plan(self._next[0] if self._resuming else self._segment).per_rank

    # -- epochs and resumption -----------------------------------------------------------------
    def set_epoch(self, epoch):
        """The next iteration reads epoch ``epoch`` from its first batch, or,
        right after ``load_state_dict`` of a state of that epoch, from where
        the state says."""
        epoch = _epoch_arg(epoch)
        if not (self._resuming and epoch == self.epoch):
            self._next = (0, 0)
            self._segment = self._consumed = 0
            self._resuming = False
        self.epoch = epoch

    def state_dict(self):
        """Where the job stands: the settings, the epoch, ``global_start``
        (the epoch's global batches consumed before this part of it, 0 but
        after a resumption on another number of ranks) and ``start`` (this
        rank's batches of the part handed out so far).  The job has
        consumed the global batches before ``min(global_start + start *
        world_size, n_batches)``."""
        rank, world = self._world()
        state = {"version": 2, "list": int(self.list), "batch_size": int(self.batch_size),
                 "shuffle": self.shuffle, "seed": int(self.seed), "epoch": int(self.epoch),
                 "drop_last": self.drop_last, "rank": rank, "world_size": world, "records": int(self._records),
                 "global_start": int(self._segment), "start": int(self._consumed)}
        if self.order == "shards":  # only a windowed order says so: other states are as before
            state.update(order="shards", window=int(self.window))
        return state

    def load_state_dict(self, state):
        """Continue where ``state`` says the job got, on any rank of any
        number of ranks (the ranks of a job stand at the same local batch, so
        any rank's state will do).  With the state's world size, each rank
        continues with its next local batch, exactly as the uninterrupted run;
        with another, the epoch's global batches not yet consumed are dealt
        to the new ranks afresh (global_start).  ValueError for a state of
        another list, batch size, shuffle, seed, drop_last or list length,
        or one whose keys or types are not a state's."""
        st = _checked_state(state)
        mine = self.state_dict()
        mine.setdefault("order", "full")
        mine.setdefault("window", None)
        for key in _SAME_KEYS:
            if st[key] != mine[key]:
                what = "the dataset changed" if key == "records" else "it was saved with another setting"
                raise ValueError(f"state does not fit this dataset ({key} {st[key]!r} here {mine[key]!r}:"
                                 f" {what})")
        old = _core.BatchPlan(st["records"], st["batch_size"], st["drop_last"], st["global_start"], 0,
                              st["world_size"])
        if st["start"] > old.per_rank:
            raise ValueError(f"state's start {st['start']} is past its ranks' {old.per_rank} batches")
        if st["world_size"] == mine["world_size"]:
            where = (old.global_start, st["start"])
        else:
            consumed = min(old.global_start + st["start"] * st["world_size"], old.n_batches)
            where = (consumed, 0)
        self.epoch = st["epoch"]
        self._next = where
        self._segment, self._consumed = where
        self._resuming = True

    def _take_start(self):
        """(global_start, start) of the iteration beginning now; later ones
        begin the epoch afresh, as a sampler's would."""
        where = self._next
        self._next = (0, 0)
        self._segment, self._consumed = where
        self._resuming = False
        return where

    def _run(self, where):
        """What the loader's workers serve of this iteration: the batch plan
        and where it starts."""
        rank, world = self._world()
        return {"records": int(self._records), "batch_size": int(self.batch_size), "drop_last": self.drop_last,
                "global_start": int(where[0]), "rank": rank, "world_size": world, "start": int(where[1]),
                "epoch": int(self.epoch), "streamed": self._src.streamed}

    def _order(self):
        if self._src.streamed:  # the workers read it window by window themselves
            return np.empty(0, dtype=np.int64)
        extra = {"order": self.order, "window": self.window} if self.order == "shards" else {}
        return self._src.get().epoch_order(self.list, seed=self.seed, epoch=self.epoch, shuffle=self.shuffle,
                                           **extra)

    # -- iteration ----------------------------------------------------------------------------
    def __iter__(self):
        work = _workers.current_run()
        if work is not None:
            return self._worker_batches(work)
        if _data.get_worker_info() is not None:
            raise RuntimeError(
                "a BatchDataset read by the worker processes of torch.utils.data.DataLoader cannot count in the"
                " main process what was handed out, so its state_dict() would not say where to resume: use"
                " qorv_dtio.torch.DataLoader (the same arguments) for worker processes")
        _warn_if_collated(self, sys._getframe(1))
        # Main process: this object counts what it hands out.
        global_start, start = self._take_start()
        it = self._batches(*self._world(), 0, 1, start, global_start)
        return self._counted(it)

    def _counted(self, it):
        transform = self.transform
        for batch in it:
            self._consumed += 1
            batch = tuple(_tensor(a) for a in batch)
            yield batch if transform is None else transform(batch)

    def _worker_batches(self, work):
        """A worker of qt.DataLoader: its batches of the run, read through
        the reader of the owner's plan."""
        transform = self.transform
        if work.desc.get("streamed"):
            # A streamed set: this worker reads its batches window by window
            # through the machine's cache, as the main process would.
            d = work.desc
            it = self._batches(d["rank"], d["world_size"], work.worker, work.num_workers, d["start"],
                               d["global_start"], epoch=d["epoch"])
            try:
                for ids, x, y in it:
                    batch = _with_target(self.target, self._patterns, _tensor(x), _tensor(y), (_tensor(ids),))
                    yield batch if transform is None else transform(batch)
            finally:
                it.close()
            return
        reader, order = work.reader, work.order
        for _j, lo, hi in work.local_batches():
            ids = order[lo:hi].copy()
            x, y = reader.gather(ids)
            batch = _with_target(self.target, self._patterns, _tensor(x), _tensor(y), (_tensor(ids),))
            yield batch if transform is None else transform(batch)

    def __getstate__(self):
        self._world()  # spawned workers see no process group: settle the split here
        return self.__dict__.copy()


def _warn_if_collated(ds, caller):
    """Warns when torch's DataLoader, given a batch_size, is about to put
    several of this dataset's batches together (torch makes its fetcher with
    automatic batching, and the fetcher calls iter(dataset))."""
    loc = caller.f_locals
    if loc.get("dataset") is ds and loc.get("auto_collation") is True:
        warnings.warn("a DataLoader with a batch_size stacks that many of this BatchDataset's batches into one "
                      "(a leading dimension): give it batch_size=None, or use qorv_dtio.torch.DataLoader, whose "
                      "default that is", UserWarning, stacklevel=3)


def _default_collate(fn):
    """Whether fn is torch's default for batch_size=None (leaves tensors)."""
    from torch.utils.data._utils.collate import default_convert
    return fn is None or fn is default_convert


class DataLoader(_data.DataLoader):
    """``torch.utils.data.DataLoader`` that, over a :class:`BatchDataset`,
    defaults to ``batch_size=None`` (the dataset's items are whole batches)
    and, with ``num_workers > 0``, runs worker processes of its own:

    - batches go from a worker to this process through shared memory (a
      ring of slots per worker) and are copied once into fresh tensors here:
      a tensor handed out owns its memory and never changes;
    - it counts the batches it hands out, so that the dataset's
      ``state_dict()`` tells where to resume;
    - the workers exit when this process dies, by any signal;
    - ``persistent_workers=True`` keeps them across epochs (``set_epoch``
      and ``load_state_dict`` reach them); ``collate_fn``,
      ``worker_init_fn``, ``pin_memory``, ``timeout`` and
      ``prefetch_factor`` (slots per worker: twice it) work as in torch.

    Any other dataset goes through torch's own loader."""

    def __init__(self, dataset, *args, **kwargs):
        # Whole batches come from a BatchDataset; any other dataset keeps
        # torch's batching default.
        if isinstance(dataset, BatchDataset) and not args and "batch_size" not in kwargs:
            kwargs["batch_size"] = None
        super().__init__(dataset, *args, **kwargs)
        self._qorv_pool = None

    def _own_workers(self):
        return isinstance(self.dataset, BatchDataset) and self.num_workers > 0 and _OWN_WORKERS

    def __iter__(self):
        if not self._own_workers():
            return super().__iter__()
        return _PoolIterator(self)

    def _pool_for(self, ds, first):
        """The pool serving this iteration, started now with the run first
        (desc, order) unless persistent workers serve it (then started by the
        caller)."""
        ctx = self.multiprocessing_context
        if ctx is None:
            ctx = _mp.get_context()
        # The workers apply the loader's collate_fn as torch's own would (its
        # default makes a list of a batch's tensors); gathered straight into
        # slots, the batch becomes that list here.
        collate = self.collate_fn
        fast = (_default_collate(collate) and ds.transform is None and type(ds).__iter__ is BatchDataset.__iter__
                and not ds._src.streamed)
        plan = ds._src.plan()
        method = ctx.get_start_method()
        # Anything the workers or their slots were made for: another value
        # starts fresh workers.
        key = (id(ds), id(plan), collate, fast, method, ds.batch_size, ds._records, ds.transform)
        pool = self._qorv_pool
        if pool is not None and (pool.closed or pool.key != key):
            pool.shutdown()
            pool = None
        if pool is not None:
            pool.start(*first)
            return pool
        if method != "fork" and ds._src.mode in _BLOCK_MODES and not ds._src.share and \
                any(part[2] is not None and part[1] * part[2][2] >= _SHAREABLE_BYTES for part in plan[6]):
            warnings.warn(f"{ds._src.path}: the set-up block is private memory, so workers started with {method!r}"
                          " read the records from the file; BatchDataset(..., share_memory=True) sets it up in"
                          " memory they map", RuntimeWarning, stacklevel=4)
        base_seed = torch.empty((), dtype=torch.int64).random_(generator=self.generator).item()
        pool = _workers.Pool(ctx, ds, plan, self.num_workers, collate, fast, self.worker_init_fn, base_seed,
                             self.timeout, ds.batch_size, 0 if ds._src.streamed else ds._records,
                             max(2, 4 * (self.prefetch_factor or 2)), first)
        pool.key = key
        if self.persistent_workers:
            self._qorv_pool = pool
        return pool

    def __del__(self):
        pool = getattr(self, "_qorv_pool", None)
        if pool is not None:
            pool.shutdown()


class _Hand:
    """What an iteration does with each batch a worker delivers.  Held by
    the pool's generator apart from the iterator, so that an iterator
    dropped unfinished is freed at once (its workers stopped) rather than at
    the next garbage collection."""

    def __init__(self, ds, pin, remaining):
        self.ds = ds
        self.pin = pin
        self.remaining = remaining

    def __call__(self, batch, raw):
        ds = self.ds
        if raw:
            batch = list(_with_target(ds.target, ds._patterns, _tensor(batch[1]), _tensor(batch[2]),
                                      (_tensor(batch[0]),)))
        ds._consumed += 1
        self.remaining = max(0, self.remaining - 1)
        if self.pin:
            from torch.utils.data._utils.pin_memory import pin_memory
            batch = pin_memory(batch)
        return batch


class _PoolIterator:
    """One iteration of a DataLoader over a BatchDataset with workers."""

    _pool = None

    def __init__(self, loader):
        ds = loader.dataset
        self._loader = loader  # its persistent pool lives as long as the loader
        ds._world()  # the split the workers serve
        where = ds._take_start()
        self._hand = _Hand(ds, loader.pin_memory and torch.cuda.is_available(),
                           max(0, ds._plan(where[0]).per_rank - where[1]))
        self._pool = loader._pool_for(ds, (ds._run(where), ds._order()))
        self._persistent = loader._qorv_pool is self._pool
        self._gen = self._pool.batches(self._hand)

    def __iter__(self):
        return self

    def __next__(self):
        try:
            return next(self._gen)
        except StopIteration:
            self._close()
            raise
        except BaseException:
            self._close()
            raise

    def __len__(self):
        return self._hand.remaining

    def _close(self):
        pool = self._pool
        if pool is None:
            return
        self._pool = None
        if not self._persistent:
            pool.shutdown(wait=False)

    def __del__(self):
        self._close()
