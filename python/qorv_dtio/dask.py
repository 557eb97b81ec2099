"""Sets prepared and read on a Dask cluster: write_set, read_set,
read_set_frame.  Importing this module imports dask; `import qorv_dtio`
alone never does."""

import collections
import os
import re
import secrets

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize

from . import _core
from ._convert import flag_words, record_arrays
from ._numpy_io import _INPUT_DTYPES, to_numpy, write_replacing
from ._paths import fs_path
from ._writer import _count, _shape

__all__ = ["write_set", "read_set", "read_set_frame", "WrittenSet", "SetArrays"]

MANIFEST = "manifest.json"
NAMES_FILE = "names.json"  # the column names the dtio tool writes beside a set
_HEADER_BYTES = 44
_MAX_FILE_BYTES = 2**31 - 1
# The names write_set gives its shards, and the temporaries they are written
# under (hidden, unique per process and shard): only these are ever removed.
_SHARD_NAME = "part-{:05d}-{:03d}.dio"
_OWN_FILE = re.compile(r"(\.)?part-\d{5,}-\d{3,}\.dio(?(1)\.\d+\.[0-9a-f]+\.tmp)\Z")

# Called in the worker with a shard's temporary path once its records are
# written and before it is closed and renamed.  Tests set it (in every
# worker) to hold a write there; nothing else does.
_before_rename = None

WrittenSet = collections.namedtuple("WrittenSet", "path records shards")
WrittenSet.__doc__ = "What write_set wrote: the folder, the records, ((shard name, records), ...)."
SetArrays = collections.namedtuple("SetArrays", "inputs outputs flags")
SetArrays.__doc__ = "A set as dask arrays, one chunk per shard: inputs, float32 outputs, uint32 flag words."


# ---- Writing --------------------------------------------------------------


def _records_per_shard(n_in, n_out, shard_records, shard_bytes):
    rec_bytes = 4 * (1 + n_in + n_out)
    most = (_MAX_FILE_BYTES - _HEADER_BYTES) // rec_bytes  # a dataset file stays below 2^31 bytes
    per = most
    if shard_records is not None:
        r = _count(shard_records, "shard_records")
        if not 1 <= r <= most:
            raise ValueError(f"shard_records must be 1 to {most} (records of {rec_bytes} bytes "
                             f"below 2^31 bytes a file), not {r}")
        per = r
    if shard_bytes is not None:
        b = _count(shard_bytes, "shard_bytes")
        r = (b - _HEADER_BYTES) // rec_bytes
        if r < 1:
            raise ValueError(f"shard_bytes={b} holds no record of {rec_bytes} bytes after the "
                             f"{_HEADER_BYTES}-byte header")
        per = min(per, r)
    return per


def _column_list(value):
    if isinstance(value, (str, bytes)) or not hasattr(value, "__iter__"):
        return [value]
    return list(value)


def _frame_plan(df, inputs, outputs, lists, flags):
    """The columns of each role, checked against the frame's columns and
    their types (through the converters the workers use)."""
    if outputs is None:
        raise TypeError("outputs= names the output columns (give [] for a set without outputs)")
    if lists is not None and flags is not None:
        raise TypeError("give lists= or flags=, not both")
    outputs = _column_list(outputs)
    member = [c for c in (lists, flags) if c is not None]
    if inputs is None:
        taken = set(outputs) | set(member)
        inputs = [c for c in df.columns if c not in taken]
    else:
        inputs = _column_list(inputs)
    missing = [c for c in inputs + outputs + member if c not in df.columns]
    if missing:
        raise ValueError(f"the frame has no column {missing[0]!r} (columns: {list(df.columns)})")
    if not inputs:
        raise ValueError("a set needs at least one input column")
    # Every partition is converted from the dtypes of the frame's meta, so that
    # a column that happens to hold only integers in one partition gives the
    # same input words as in the others.
    meta = df._meta
    x_dtype, y_dtype = meta[inputs].to_numpy().dtype, meta[outputs].to_numpy().dtype
    record_arrays(np.empty((0, len(inputs)), x_dtype), np.empty((0, len(outputs)), y_dtype), None, None,
                  one_dim_is_one_record=False)
    return (inputs, outputs, lists, flags, x_dtype, y_dtype), len(inputs), len(outputs)


def _aligned(a, rows, what):
    """a (1-D or 2-D dask array) in the row chunks of the inputs, one column chunk."""
    if not isinstance(a, da.Array):
        raise TypeError(f"{what} must be a dask array, not {type(a).__name__}")
    if a.ndim not in (1, 2):
        raise ValueError(f"{what} must be 1-D or 2-D, not {a.ndim}-D")
    if not np.isnan(a.shape[0]) and not np.isnan(sum(rows)) and a.shape[0] != sum(rows):
        raise ValueError(f"{what} holds {a.shape[0]} rows and the inputs {sum(rows)}")
    if a.chunks[0] != rows:
        if any(np.isnan(c) for c in rows + a.chunks[0]):
            raise ValueError(f"{what} must have the row chunks of the inputs (their sizes are unknown)")
        a = a.rechunk({0: rows})
    return a.rechunk({1: -1}) if a.ndim == 2 else a


def _array_plan(data, lists, flags):
    """Row-aligned blocks of (X, Y) and of lists= / flags= when they are arrays."""
    if len(data) != 2:
        raise TypeError("data must be a dask dataframe or a pair (X, Y) of dask arrays")
    x, y = data
    if not isinstance(x, da.Array) or x.ndim != 2:
        raise TypeError("X must be a 2-D dask array (records x inputs)")
    if np.isnan(x.shape[1]):
        raise ValueError("X must have a known number of columns")
    x = x.rechunk({1: -1})
    rows = x.chunks[0]
    y = _aligned(y, rows, "Y")
    n_out = 1 if y.ndim == 1 else y.shape[1]
    record_arrays(np.empty((0, x.shape[1]), x.dtype), np.empty((0, n_out), y.dtype), None, None,
                  one_dim_is_one_record=False)
    blocks = [list(x.to_delayed()[:, 0]), list(y.to_delayed().reshape(-1))]
    member = {}
    for key, value in (("lists", lists), ("flags", flags)):
        if isinstance(value, da.Array):
            if value.ndim != 1:
                raise ValueError(f"{key}= must be a 1-D dask array, one entry per record")
            member[key] = len(blocks)
            blocks.append(list(_aligned(value, rows, key).to_delayed()))
        elif value is not None:
            flag_words(0, **{key: value})  # a single entry for every record: checked here
    if lists is not None and flags is not None:
        raise TypeError("give lists= or flags=, not both")
    return list(zip(*blocks)), member, x.shape[1], n_out


def _as_meta(a, dtype, what, p):
    if a.dtype == dtype:
        return a
    if not np.can_cast(a.dtype, dtype, "same_kind"):
        raise TypeError(f"partition {p}: the {what} are {a.dtype}, not {dtype} as the frame's meta says")
    return a.astype(dtype)


def _write_partition(folder, p, per_shard, tag, sync, columns, member, lists, flags, *blocks):
    """Write partition p as shards part-p-000.dio, ... (per_shard records
    each) and return ((name, records), ...).  Runs in a worker."""
    if columns is not None:
        frame = blocks[0]
        inputs, outputs, list_col, flag_col, x_dtype, y_dtype = columns
        x = _as_meta(frame[inputs].to_numpy(), x_dtype, "inputs", p)
        y = _as_meta(frame[outputs].to_numpy(), y_dtype, "outputs", p)
        lists = frame[list_col].to_numpy() if list_col is not None else None
        flags = frame[flag_col].to_numpy() if flag_col is not None else None
    else:
        x, y = blocks[0], blocks[1]
        lists = blocks[member["lists"]] if "lists" in member else lists
        flags = blocks[member["flags"]] if "flags" in member else flags
    x, y = record_arrays(x, y, None, None, one_dim_is_one_record=False)
    words = flag_words(x.shape[0], lists, flags)
    written = []
    for j, start in enumerate(range(0, x.shape[0], per_shard)):
        name = _SHARD_NAME.format(p, j)
        final = os.path.join(folder, name)
        temp = os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")
        stop = min(start + per_shard, x.shape[0])
        _header, crc = write_replacing(os.fsencode(final), os.fsencode(temp), final, x[start:stop], y[start:stop],
                                       words[start:stop], tag, _before_rename, sync, crc=True)
        written.append((name, stop - start, crc))
    return tuple(written)


class _Failed:
    """A partition's exception, returned rather than raised so that one bad
    partition does not end the computation while others are still writing."""

    def __init__(self, error):
        self.error = error


def _write_or_fail(*args):
    try:
        return _write_partition(*args)
    except Exception as e:
        if hasattr(e, "add_note"):
            e.add_note(f"(writing partition {args[1]} of the set in {args[0]})")
        return _Failed(e)


def _remove_own_files(folder, temporaries_only=False):
    """Remove the shards (unless temporaries_only) and temporaries that
    write_set writes in folder; nothing else is touched."""
    with os.scandir(folder) as entries:
        for e in entries:
            m = _OWN_FILE.match(e.name)
            if m and (m.group(1) or not temporaries_only) and e.is_file(follow_symlinks=False):
                try:
                    os.unlink(e.path)
                except FileNotFoundError:
                    pass


def _compute_all(jobs, scheduler):
    """dask.compute of the jobs.  A job returns its partition's failure, so
    that the computation ends with every write done; on a distributed
    cluster, every job is also waited for when one fails otherwise (its
    input failed, its worker was lost), so that no shard of this run is still
    being written when write_set returns."""
    get = dask.base.get_scheduler(scheduler=scheduler, collections=jobs)
    client = getattr(get, "__self__", None)
    if client is None or not type(client).__module__.startswith("distributed"):
        return dask.compute(*jobs, **({} if scheduler is None else {"scheduler": scheduler}))
    from distributed import wait

    futures = client.compute(jobs)
    try:
        wait(futures)
        return client.gather(futures)
    finally:
        client.cancel(futures)


def _prepare_folder(path, overwrite):
    raw, shown = fs_path(path)
    folder = os.path.abspath(os.fsdecode(raw))
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise FileExistsError(f"{shown} exists and is not a folder")
    os.makedirs(folder, exist_ok=True)
    manifest = os.path.join(folder, MANIFEST)
    if os.path.lexists(manifest):
        if not overwrite:
            raise FileExistsError(f"{shown} holds a set already (overwrite=True replaces it)")
        old = _shards_of(folder)
        os.unlink(manifest)  # from here on no manifest names a shard being replaced
        # The old set's shards and names file, whoever wrote them (the dtio
        # tool names its shards otherwise): none may outlive the set.
        for file in old + [os.path.join(folder, NAMES_FILE)]:
            try:
                os.unlink(file)
            except FileNotFoundError:
                pass
    _remove_own_files(folder)  # what an earlier, failed run left
    return folder


def _shards_of(folder):
    """The shard files of the set in folder as its manifest names them (the
    set library resolves and checks the names), or [] when it does not open."""
    from . import open_set

    try:
        with open_set(folder) as s:
            return [os.path.join(folder, os.fsdecode(shard.path)) for shard in s.shards]
    except Exception:  # a broken set: only this writer's own files go
        return []


def write_set(data, path, *, inputs=None, outputs=None, lists=None, flags=None, shard_records=None,
              shard_bytes=None, tag=0, overwrite=False, scheduler=None, sync=True):
    """Write the records of data as a set in the folder path and return a
    WrittenSet.

    data is a dask dataframe (outputs= names the output columns, inputs= the
    input columns, by default every other one; lists= a column of list
    memberships or flags= a column of flag words) or a pair (X, Y) of dask
    arrays (lists=/flags= a 1-D dask array aligned with X, or one entry for
    every record).  Values are converted as from_numpy converts them; with
    neither lists= nor flags= every record is in list 0.

    Each partition (row chunk) p becomes the shards part-PPPPP-000.dio,
    part-PPPPP-001.dio, ... of at most shard_records records and shard_bytes
    bytes (and below 2^31 bytes), an empty partition none.  The workers write
    them, each under a temporary name renamed into place once complete; the
    client then writes manifest.json (shards in partition order) last, by an
    atomic rename.  A folder holding a set is refused unless overwrite=True,
    which removes its manifest before writing; the shards and temporaries of
    an earlier run that did not finish are removed first, and the
    temporaries of this run at the end, failed or not.  scheduler is passed
    to dask.compute ("sync" writes in this process).  sync=True (the
    default): each shard's data reach the device before its rename, and every
    shard, the folder and the manifest before the manifest is renamed into
    place, so that a manifest that survives a loss of power names only shards
    that survived it; sync=False skips that, for scratch data."""
    if isinstance(data, (tuple, list)):
        tasks, member, n_in, n_out = _array_plan(data, lists, flags)
        columns = None
    elif hasattr(data, "to_delayed") and hasattr(data, "columns") and hasattr(data, "_meta"):
        columns, n_in, n_out = _frame_plan(data, inputs, outputs, lists, flags)
        tasks, member = [(b,) for b in data.to_delayed()], {}
        lists = flags = None
    else:
        raise TypeError(f"data must be a dask dataframe or a pair (X, Y) of dask arrays, "
                        f"not {type(data).__name__}")
    if columns is None and (inputs is not None or outputs is not None):
        raise TypeError("inputs= and outputs= name columns of a dataframe; (X, Y) are the arrays")
    n_in, n_out, tag = _shape(n_in, n_out, tag)
    per_shard = _records_per_shard(n_in, n_out, shard_records, shard_bytes)
    if not isinstance(overwrite, bool):
        raise TypeError("overwrite must be a bool")
    folder = _prepare_folder(path, overwrite)
    write = dask.delayed(_write_or_fail, pure=True)
    args = (per_shard, tag, bool(sync), columns, member, lists, flags)
    jobs = [write(folder, p, *args, *blocks,
                  dask_key_name=f"qorv-write-{p}-{tokenize(folder, p, args, blocks)}")
            for p, blocks in enumerate(tasks)]
    try:
        done = _compute_all(jobs, scheduler)
    finally:
        _remove_own_files(folder, temporaries_only=True)
    failed = [part.error for part in done if isinstance(part, _Failed)]
    if failed:  # the first partition's failure, whichever worker failed first
        raise failed[0]
    shards = tuple(s for part in done for s in part)
    if not shards:
        raise ValueError("there are no records to write: a set holds at least one shard")
    # The workers' CRCs of the bytes they wrote: no shard is read again here.
    _core.write_manifest(os.fsencode(folder), [os.fsencode(name) for name, _, _ in shards],
                         crcs=[crc for _, _, crc in shards], sync=bool(sync))
    shards = tuple((name, n) for name, n, _ in shards)
    return WrittenSet(folder, sum(n for _, n in shards), shards)


# ---- Reading --------------------------------------------------------------


def _shard_files(path):
    """(n_in, n_out, ((file, first_id, records), ...)) of the set at path,
    the files as absolute paths, so that workers find them from any folder."""
    from . import open_set

    with open_set(path) as s:
        n_in, n_out, shards = s.n_in, s.n_out, s.shards
    given = os.fsdecode(fs_path(path)[0])
    raw = os.path.abspath(given)
    # Shard paths are relative to the set's folder (the path, or the
    # manifest's folder); a dataset file opened as a set is its own shard.
    single = not os.path.isdir(raw) and len(shards) == 1 and shards[0].path == given
    base = raw if os.path.isdir(raw) else os.path.dirname(raw)
    files = tuple((raw if single else os.path.join(base, sh.path), sh.first_id, sh.records)
                  for sh in shards)
    return n_in, n_out, files


def _load_shard(file, records, dtype):
    """The records of one shard (read in a worker), checked against the count
    the manifest gave when the set was opened."""
    x, y, f = to_numpy(file, input_dtype=dtype, return_flags=True)
    if x.shape[0] != records:
        raise ValueError(f"{file} holds {x.shape[0]} records, not the {records} of its set's manifest "
                         f"(it changed since the set was opened)")
    return x, y, f


def _shard_loads(path, input_dtype):
    dtype = np.dtype(input_dtype)
    if dtype not in _INPUT_DTYPES:
        raise ValueError(f"input_dtype must be float32, int32 or uint32, not {dtype}")
    n_in, n_out, files = _shard_files(path)
    load = dask.delayed(_load_shard, pure=True)
    loads = [load(f, n, dtype, dask_key_name=f"qorv-shard-{tokenize(f, first, n, dtype)}")
             for f, first, n in files]
    return n_in, n_out, dtype, files, loads


def read_set(path, *, input_dtype=np.float32):
    """The records of the set at path (a set folder, its manifest, or one
    dataset file) as SetArrays of dask arrays: inputs (records x n_in, shown
    as input_dtype), outputs (float32, records x n_out) and flags (uint32
    flag words; list k holds the records with bit 1 << k).  One chunk per
    shard; each shard is read when computed, in the worker, once for the
    three arrays of one compute."""
    n_in, n_out, dtype, files, loads = _shard_loads(path, input_dtype)
    parts = [[], [], []]
    for (_, _, n), d in zip(files, loads):
        for k, (shape, kind) in enumerate((((n, n_in), dtype), ((n, n_out), np.float32), ((n,), np.uint32))):
            parts[k].append(da.from_delayed(d[k], shape=shape, dtype=kind))
    return SetArrays(*(da.concatenate(p, axis=0) for p in parts))


def _frame_of(records, first_id, columns):
    import pandas as pd

    x, y, f = records
    data = {c: x[:, i] for i, c in enumerate(columns[:x.shape[1]])}
    data.update({c: y[:, i] for i, c in enumerate(columns[x.shape[1]:])})
    data["flags"] = f
    return pd.DataFrame(data, index=pd.RangeIndex(first_id, first_id + x.shape[0], name="id"))


def read_set_frame(path, *, input_dtype=np.float32):
    """The set at path as a dask dataframe, one partition per shard (shards
    without records are left out): columns in0 ... (input_dtype), out0 ...
    (float32) and flags (uint32), indexed by the global record ID ("id"),
    with the shards' first IDs as divisions."""
    import dask.dataframe as dd
    import pandas as pd

    n_in, n_out, dtype, files, loads = _shard_loads(path, input_dtype)
    columns = [f"in{i}" for i in range(n_in)] + [f"out{i}" for i in range(n_out)]
    meta = pd.DataFrame({**{c: np.empty(0, dtype) for c in columns[:n_in]},
                         **{c: np.empty(0, np.float32) for c in columns[n_in:]},
                         "flags": np.empty(0, np.uint32)},
                        index=pd.RangeIndex(0, 0, name="id"))
    frame = dask.delayed(_frame_of, pure=True)
    kept = [(first, n, d) for (_, first, n), d in zip(files, loads) if n > 0]
    if not kept:
        return dd.from_pandas(meta, npartitions=1)
    parts = [frame(d, first, columns) for first, n, d in kept]
    divisions = [first for first, _, _ in kept] + [kept[-1][0] + kept[-1][1] - 1]
    return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)
