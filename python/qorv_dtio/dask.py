"""Sets prepared and read on a Dask cluster: write_set, read_set,
read_set_frame.  Importing this module imports dask; `import qorv_dtio`
alone never does."""

import collections
import os
import re
import secrets
from typing import Any, NamedTuple, Optional, Sequence, Tuple

import numpy as np

import dask
import dask.array as da
from dask.base import tokenize

from . import _core
from ._convert import class_list, flag_words, one_hot, record_arrays, stored_input_type
from ._names import check_names, default_names
from ._names import text as names_text
from ._names import write_beside
from ._numpy_io import _INPUT_DTYPES, put_records, to_numpy, write_replacing
from ._dask_run import STOP_PREFIX, StopMarker, check_stop, run
from ._paths import fs_path
from ._progress import reporter
from ._types import DTypeArg, PathArg, ProgressArg
from ._writer import _count, _shape

__all__ = ["write_set", "read_set", "read_set_frame", "WrittenSet", "SetArrays"]

MANIFEST = "manifest.json"
NAMES_FILE = "names.json"  # the column names the dtio tool writes beside a set
_HEADER_BYTES = 44
_MAX_FILE_BYTES = 2**31 - 1
# The names write_set gives its shards, and its other files in the folder
# (hidden, unique per run, process or shard): temporaries a shard is
# written under, pieces (a partition's last shard, shorter than the shard
# limit, until it is merged with its neighbours or renamed) and the run's
# stop marker.  Only these are ever removed.
_SHARD_NAME = "part-{:05d}-{:03d}.dio"
_PIECE = ".{}.piece"
_SHARD_FILE = re.compile(r"part-\d{5,}-\d{3,}\.dio\Z")
_HIDDEN_FILE = re.compile(r"\.part-\d{5,}-\d{3,}\.dio(\.\d+\.[0-9a-f]+\.tmp|\.piece)\Z|"
                          + re.escape(STOP_PREFIX) + r"[0-9a-f]+\Z")

# Called in the worker with a shard's temporary path once its records are
# written and before it is closed and renamed (shards, pieces and merges).
# Tests set it (in every worker) to hold a write there; nothing else does.
_before_rename = None

class WrittenSet(NamedTuple):
    """What write_set wrote: the folder, the records, ((shard name, records), ...)."""

    path: str
    records: int
    shards: Tuple[Tuple[str, int], ...]


class SetArrays(NamedTuple):
    """A set as dask arrays, one chunk per shard: inputs, float32 outputs, uint32 flag words."""

    inputs: Any
    outputs: Any
    flags: Any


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


def _check_columns(meta, columns, role):
    """TypeError naming the first column of this role whose values are no
    numbers the writers take."""
    for c in columns:
        dtype = meta[c].dtype
        kind = getattr(dtype, "kind", "O")
        if kind not in "biuf":
            hint = " (a column of class labels goes in label=)" if role == "outputs" else ""
            raise TypeError(f"{role}: column {c!r} holds {dtype} values, not numbers{hint}")
        if kind == "b" and role == "inputs":
            raise TypeError(f"inputs: column {c!r} holds booleans: convert them to float32 or int32 first "
                            "(which one is stored matters)")


def _label_plan(df, label, class_names, n_classes, scheduler):
    """(integers, names): how the label column's values become classes.
    An integer column holds class indices (n_classes= or class_names=
    give the classes); any other column holds names: class_names' order,
    else a categorical column's categories, else the sorted names found in
    the column (one pass over it)."""
    import pandas as pd

    dtype = df._meta[label].dtype
    kind = getattr(dtype, "kind", "O")
    what = f"label={label!r}"
    if kind in "iu":
        n, names = class_list(n_classes, class_names, what)
        return True, names if names is not None else tuple(str(k) for k in range(n))
    if kind in "bf" or (kind not in "OUS" and not isinstance(dtype, pd.CategoricalDtype)):
        raise TypeError(f"{what}: the column holds {dtype} values; class labels are names (str or "
                        "categorical) or class indices (integers)")
    if class_names is not None:
        return False, class_list(n_classes, class_names, what)[1]
    if isinstance(dtype, pd.CategoricalDtype) and dtype.categories is not None and df[label].cat.known:
        names = tuple(str(c) for c in dtype.categories)
    else:
        found = df[label].dropna().unique()
        values = found.compute(**({} if scheduler is None else {"scheduler": scheduler}))
        names = tuple(sorted({str(v) for v in values}))
    if n_classes is not None and _count(n_classes, "n_classes") != len(names):
        raise ValueError(f"{what}: n_classes={n_classes} but the column holds {len(names)} classes")
    class_list(None, names, what)  # at least 2
    return False, names


def _frame_plan(df, inputs, outputs, lists, flags, label, class_names, n_classes, scheduler):
    """The columns of each role, checked against the frame's columns and
    their types (through the converters the workers use), and the names
    file's names."""
    if outputs is None and label is None:
        raise TypeError("outputs= names the output columns, or label= a column of class labels "
                        "(give outputs=[] for a set without outputs)")
    if label is not None and outputs:
        raise TypeError("give outputs= or label=, not both (a label's classes are the outputs)")
    if label is None and (class_names is not None or n_classes is not None):
        raise TypeError("class_names= and n_classes= go with label=")
    if lists is not None and flags is not None:
        raise TypeError("give lists= or flags=, not both")
    outputs = _column_list(outputs) if outputs is not None else []
    member = [c for c in (lists, flags, label) if c is not None]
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
    _check_columns(meta, inputs, "inputs")
    _check_columns(meta, outputs, "outputs")
    x_dtype, y_dtype = meta[inputs].to_numpy().dtype, meta[outputs].to_numpy().dtype
    record_arrays(np.empty((0, len(inputs)), x_dtype), np.empty((0, len(outputs)), y_dtype), None, None,
                  one_dim_is_one_record=False)
    labels = None if label is None else (label,) + _label_plan(df, label, class_names, n_classes, scheduler)
    n_out = len(outputs) if labels is None else len(labels[2])
    position = {c: i + 1 for i, c in enumerate(df.columns)}
    names = dict(input_names=[str(c) for c in inputs], input_type=stored_input_type(x_dtype),
                 columns=([position[c] for c in inputs], [position[c] for c in ([label] if label else outputs)]))
    if labels is None:
        names["output_names"] = [str(c) for c in outputs]
    else:
        names.update(class_names=labels[2], label=str(label))
    return (inputs, outputs, lists, flags, x_dtype, y_dtype, labels), len(inputs), n_out, names


def _label_outputs(values, labels, p):
    """The one-hot outputs of a partition's label column (labels: the
    column, whether it holds integers, the class names)."""
    column, integers, names = labels
    what = f"partition {p}: label={column!r}"
    if integers:
        return one_hot(np.asarray(values), len(names), None, what)
    import pandas as pd

    texts = np.array([None if pd.isna(v) else str(v) for v in values], dtype=object)
    missing = [i for i, v in enumerate(texts) if v is None]
    if missing:
        raise ValueError(f"{what} has no class at record {missing[0]} of the partition (a missing value)")
    return one_hot(texts, len(names), names, what)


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


def _partition_records(p, columns, member, lists, flags, finite, blocks):
    """(input words, outputs, flag words) of partition p (in a worker);
    finite: (allow_nonfinite_outputs, allow_nonfinite_inputs, names)."""
    if columns is not None:
        frame = blocks[0]
        inputs, outputs, list_col, flag_col, x_dtype, y_dtype, labels = columns
        x = _as_meta(frame[inputs].to_numpy(), x_dtype, "inputs", p)
        if labels is None:
            y = _as_meta(frame[outputs].to_numpy(), y_dtype, "outputs", p)
        else:
            y = _label_outputs(frame[labels[0]].tolist(), labels, p)
        lists = frame[list_col].to_numpy() if list_col is not None else None
        flags = frame[flag_col].to_numpy() if flag_col is not None else None
    else:
        x, y = blocks[0], blocks[1]
        lists = blocks[member["lists"]] if "lists" in member else lists
        flags = blocks[member["flags"]] if "flags" in member else flags
    x, y = record_arrays(x, y, None, None, one_dim_is_one_record=False, allow_nonfinite_outputs=finite[0],
                         allow_nonfinite_inputs=finite[1], names=finite[2], where=f"partition {p}: ")
    return x, y, flag_words(x.shape[0], lists, flags)


def _temporary(folder, name):
    return os.path.join(folder, f".{name}.{os.getpid()}.{secrets.token_hex(4)}.tmp")


def _checked_hook(stop):
    """before_rename of a worker's writes: the tests' hook, then the stop check."""
    def before(temp):
        if _before_rename is not None:
            _before_rename(temp)
        check_stop(stop)
    return before


def _renamed_unless_stopped(final, stop):
    """After a shard took its final name: a run interrupted meanwhile (its
    files being removed) does not keep it."""
    if os.path.exists(stop):
        try:
            os.unlink(final)
        except FileNotFoundError:
            pass
        check_stop(stop)


def _write_partition(folder, p, per_shard, tag, merging, stop, sync, columns, member, lists, flags, finite,
                     *blocks):
    """Write partition p as shards part-p-000.dio, ... (per_shard records
    each) and return ((name, records, piece, CRC-32C), ...): with merging, a
    last shard shorter than per_shard is written as a piece (its hidden name)
    for the client to merge with its neighbours; sync: each on the device
    before its rename.  Runs in a worker."""
    check_stop(stop)
    x, y, words = _partition_records(p, columns, member, lists, flags, finite, blocks)
    written = []
    for j, start in enumerate(range(0, x.shape[0], per_shard)):
        name = _SHARD_NAME.format(p, j)
        end = min(start + per_shard, x.shape[0])
        piece = merging and end - start < per_shard
        final = os.path.join(folder, _PIECE.format(name) if piece else name)
        _header, crc = write_replacing(os.fsencode(final), os.fsencode(_temporary(folder, name)), final,
                                       x[start:end], y[start:end], words[start:end], tag, _checked_hook(stop),
                                       sync, crc=True, progress=lambda done, total: check_stop(stop))
        _renamed_unless_stopped(final, stop)
        written.append((name, end - start, piece, crc))
    return tuple(written)


def _merge_pieces(folder, group, n_in, n_out, tag, sync, stop):
    """Write the pieces of group ((name, records), ...) as one shard under
    the first one's name and remove them; return (name, records, CRC-32C).
    Runs in a worker; a run that repeats it after the shard took its name (a
    worker lost) finds it done and reads its CRC."""
    name = group[0][0]
    final = os.path.join(folder, name)
    pieces = [os.path.join(folder, _PIECE.format(n)) for n, _ in group]
    total = sum(n for _, n in group)
    if os.path.exists(final) and not all(os.path.exists(p) for p in pieces):
        return name, total, None  # the manifest reads it whole
    check_stop(stop)
    temp = _temporary(folder, name)
    writer = _core.ShardWriter(os.fsencode(temp), final, n_in, n_out, tag, True)
    try:
        for piece in pieces:
            x, y, f = to_numpy(piece, input_dtype="uint32", return_flags=True)
            put_records(writer, x, y, f, lambda done, total: check_stop(stop))
        _checked_hook(stop)(temp)
        _header, crc, _bytes = writer.end(sync)
        os.replace(temp, final)
    except BaseException:
        writer.abort()
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise
    _renamed_unless_stopped(final, stop)
    for piece in pieces:
        os.unlink(piece)
    return name, total, crc


class _Failed:
    """A job's exception, returned rather than raised so that one bad
    partition does not end the computation while others are still writing."""

    def __init__(self, error):
        self.error = error


def _or_failed(job, note, *args):
    """job(*args), or its exception as a _Failed, with the note (what was
    being written where) added to it."""
    try:
        return job(*args)
    except Exception as e:
        if hasattr(e, "add_note"):
            e.add_note(note)
        return _Failed(e)


def _write_or_fail(folder, p, *args):
    return _or_failed(_write_partition, f"(writing partition {p} of the set in {folder})", folder, p, *args)


def _merge_or_fail(folder, group, *args):
    return _or_failed(_merge_pieces, f"(merging {', '.join(n for n, _ in group)} of the set in {folder})",
                      folder, group, *args)


def _raise_failed(done):
    failed = [part.error for part in done if isinstance(part, _Failed)]
    if failed:  # the first job's failure, whichever worker failed first
        raise failed[0]


def _remove_own_files(folder, hidden_only=False, keep=None):
    """Remove the shards (unless hidden_only), temporaries, pieces and stop
    markers (but keep) that write_set writes in folder; nothing else is
    touched."""
    with os.scandir(folder) as entries:
        for e in entries:
            own = _HIDDEN_FILE.match(e.name) or (not hidden_only and _SHARD_FILE.match(e.name))
            if own and e.is_file(follow_symlinks=False) and e.path != keep:
                try:
                    os.unlink(e.path)
                except FileNotFoundError:
                    pass


def _merge_plan(written, per_shard):
    """The shards of the set from the partitions' ((name, records, piece,
    crc), ...): groups of consecutive pieces whose records fit one shard,
    each group one shard; every other shard stands alone."""
    groups: list = []
    for item in written:
        last = groups[-1] if groups else None
        if item[2] and last is not None and last[0][2] and sum(m[1] for m in last) + item[1] <= per_shard:
            last.append(item)
        else:
            groups.append([item])
    return groups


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
    _remove_own_files(folder)  # what an earlier, failed or interrupted run left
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


def write_set(data: Any, path: PathArg, *, inputs: Any = None, outputs: Any = None, label: Any = None,
              class_names: Optional[Sequence[str]] = None, n_classes: Optional[int] = None, lists: Any = None,
              flags: Any = None, input_names: Optional[Sequence[Optional[str]]] = None,
              output_names: Optional[Sequence[Optional[str]]] = None, shard_records: Optional[int] = None,
              shard_bytes: Optional[int] = None, tag: int = 0, overwrite: bool = False, scheduler: Any = None,
              sync: bool = True, progress: ProgressArg = False, allow_nonfinite_outputs: bool = False,
              allow_nonfinite_inputs: bool = True) -> WrittenSet:
    """Write the records of data as a set in the folder path and return a
    WrittenSet.

    data is a dask dataframe (outputs= names the output columns, or label=
    a column of class labels; inputs= the input columns, by default every
    other one; lists= a column of list memberships or flags= a column of
    flag words) or a pair (X, Y) of dask arrays (lists=/flags= a 1-D dask
    array aligned with X, or one entry for every record).  Values are
    converted as from_numpy converts them; with neither lists= nor flags=
    every record is in list 0.

    label= stores a column of class labels as one-hot outputs: a column of
    names (str or categorical) in the order of class_names=, else of a
    categorical's categories, else sorted (found in one pass over the
    column); a column of integers holds class indices 0 to n_classes - 1
    (n_classes= or class_names=).  An error names the column.  The names
    file names.json (the frame's column names or input_names= and
    output_names= for arrays, the class names, the type of the input words)
    is written beside the shards.

    Each partition (row chunk) p becomes the shards part-PPPPP-000.dio,
    part-PPPPP-001.dio, ... of at most shard_records records and shard_bytes
    bytes (and below 2^31 bytes), an empty partition none.  The workers write
    them, each under a temporary name renamed into place once complete; the
    client then writes names.json and manifest.json (shards in partition
    order) last, by atomic renames.  A folder holding a set is refused unless
    overwrite=True, which removes its manifest before writing; the shards and
    temporaries of an earlier run that did not finish are removed first, and
    the temporaries of this run at the end, failed or not.  scheduler is
    passed to dask.compute ("sync" writes in this process).  sync=True (the
    default): each shard's data reach the device before its rename, and every
    shard, the folder and the manifest before the manifest is renamed into
    place, so that a manifest that survives a loss of power names only shards
    that survived it; sync=False skips that, for scratch data.  Ctrl-C stops
    the run's jobs and removes the shards it wrote; with shard_records= or
    shard_bytes=, partitions smaller than a shard are merged into shards of
    the limit.  progress=True shows the partitions written (a callable is
    called as progress(done, total)).  A NaN or infinite output fails the
    run (ValueError naming the partition, record and column) unless
    allow_nonfinite_outputs=True; non-finite inputs (missing values) are
    stored unless allow_nonfinite_inputs=False."""
    if isinstance(data, (tuple, list)):
        if label is not None or class_names is not None or n_classes is not None:
            raise TypeError("label=, class_names= and n_classes= name a column of a dataframe; "
                            "(X, Y) are the arrays")
        tasks, member, n_in, n_out = _array_plan(data, lists, flags)
        columns = None
        names = dict(input_names=check_names(input_names, n_in, "input_names"),
                     output_names=check_names(output_names, n_out, "output_names"),
                     input_type=stored_input_type(data[0].dtype))
    elif hasattr(data, "to_delayed") and hasattr(data, "columns") and hasattr(data, "_meta"):
        if input_names is not None or output_names is not None:
            raise TypeError("input_names= and output_names= go with arrays; a dataframe's columns are named")
        columns, n_in, n_out, names = _frame_plan(data, inputs, outputs, lists, flags, label, class_names,
                                                  n_classes, scheduler)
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
    shows = reporter(progress, f"writing {os.fsdecode(fs_path(path)[0])}", unit="partitions")
    folder = _prepare_folder(path, overwrite)
    stop = StopMarker(folder)
    # Partitions smaller than a shard are merged only where a limit was asked for.
    merging = shard_records is not None or shard_bytes is not None
    interrupted = False
    try:
        write = dask.delayed(_write_or_fail, pure=True)
        # (With label= the outputs are classes: names has no output names.)
        finite = (bool(allow_nonfinite_outputs), bool(allow_nonfinite_inputs),
                  (names.get("input_names"), names.get("output_names")))
        args = (per_shard, tag, merging, stop.path, bool(sync), columns, member, lists, flags, finite)
        jobs = [write(folder, p, *args, *blocks,
                      dask_key_name=f"qorv-write-{p}-{tokenize(folder, p, args[:3], args[4:], blocks)}")
                for p, blocks in enumerate(tasks)]
        done = run(jobs, scheduler, shows, stop)
        _raise_failed(done)
        shards = _shards_merged(folder, [s for part in done for s in part], per_shard, n_in, n_out, tag,
                                bool(sync), scheduler, progress, stop)
    except KeyboardInterrupt:
        # Ctrl-C: the run's jobs were stopped; none of its shards stays.
        interrupted = True
        raise
    finally:
        if shows is not None:
            shows.close()
        # The temporaries and pieces go, failed or not; the stop marker too
        # unless a job may still run (it removes its own files on seeing it).
        _remove_own_files(folder, hidden_only=not interrupted, keep=None if stop.waited else stop.path)
    if not shards:
        raise ValueError("there are no records to write: a set holds at least one shard")
    records = sum(n for _, n, _ in shards)
    if names.get("input_names") or names.get("output_names") or names.get("class_names") or \
            names["input_type"] != "float32":  # arrays without names write none, as from_numpy
        _write_names(folder, names_text(n_in, n_out, records, tag, **names))
    # The workers' CRCs of the bytes they wrote: no shard is read again here
    # (unless a merge repeated after a lost worker found its shard done).
    crcs = [crc for _, _, crc in shards]
    _core.write_manifest(os.fsencode(folder), [os.fsencode(name) for name, _, _ in shards],
                         crcs=None if None in crcs else crcs, sync=bool(sync))
    return WrittenSet(folder, records, tuple((name, n) for name, n, _ in shards))


def _shards_merged(folder, written, per_shard, n_in, n_out, tag, sync, scheduler, progress, stop):
    """The shards ((name, records, crc), ...) once the pieces are merged (in
    jobs on the scheduler, several pieces a shard) or renamed (a piece that
    is a shard alone)."""
    groups = _merge_plan(written, per_shard)
    merge = dask.delayed(_merge_or_fail, pure=True)
    jobs = {}
    for k, group in enumerate(groups):
        if len(group) > 1:
            pieces = tuple((item[0], item[1]) for item in group)
            jobs[k] = merge(folder, pieces, n_in, n_out, tag, sync, stop.path,
                            dask_key_name=f"qorv-merge-{k}-{tokenize(folder, pieces)}")
    merged = {}
    if jobs:
        shows = reporter(progress, f"merging {len(jobs)} shards of {folder}", unit="shards")
        try:
            results = run(list(jobs.values()), scheduler, shows, stop)
        finally:
            if shows is not None:
                shows.close()
        _raise_failed(results)
        merged = dict(zip(jobs, results))
    shards = []
    for k, group in enumerate(groups):
        name, n, piece, crc = group[0]
        if k in merged:
            shards.append(merged[k])
            continue
        if piece:  # a piece that is a shard on its own
            os.replace(os.path.join(folder, _PIECE.format(name)), os.path.join(folder, name))
        shards.append((name, n, crc))
    return shards


def _write_names(folder, text):
    """names.json of the set in folder, by an atomic rename."""
    final = os.path.join(os.fsencode(folder), NAMES_FILE.encode())
    temp = write_beside(final, text)
    try:
        os.replace(temp, final)
    except BaseException:
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        raise


# ---- Reading --------------------------------------------------------------


def _shard_files(path, input_dtype):
    """(n_in, n_out, dtype, names, ((file, first_id, records), ...)) of the
    set at path, the files as absolute paths, so that workers find them from
    any folder; dtype: input_dtype, else the set's (its names file's);
    names: (input names, output names) or (None, None)."""
    from . import open_set

    with open_set(path, input_dtype=input_dtype) as s:
        n_in, n_out, shards, dtype = s.n_in, s.n_out, s.shards, s.input_dtype
        names = (s.input_names, s.output_names)
    given = os.fsdecode(fs_path(path)[0])
    raw = os.path.abspath(given)
    # Shard paths are relative to the set's folder (the path, or the
    # manifest's folder); a dataset file opened as a set is its own shard.
    single = not os.path.isdir(raw) and len(shards) == 1 and shards[0].path == given
    base = raw if os.path.isdir(raw) else os.path.dirname(raw)
    files = tuple((raw if single else os.path.join(base, sh.path), sh.first_id, sh.records)
                  for sh in shards)
    return n_in, n_out, dtype, names, files


def _load_shard(file, records, dtype):
    """The records of one shard (read in a worker), checked against the count
    the manifest gave when the set was opened."""
    x, y, f = to_numpy(file, input_dtype=dtype, return_flags=True)
    if x.shape[0] != records:
        raise ValueError(f"{file} holds {x.shape[0]} records, not the {records} of its set's manifest "
                         f"(it changed since the set was opened)")
    return x, y, f


def _shard_loads(path, input_dtype):
    if input_dtype is not None:
        dtype = np.dtype(input_dtype)
        if dtype not in _INPUT_DTYPES:
            raise ValueError(f"input_dtype must be float32, int32 or uint32, not {dtype}")
    n_in, n_out, dtype, names, files = _shard_files(path, input_dtype)
    load = dask.delayed(_load_shard, pure=True)
    loads = [load(f, n, dtype, dask_key_name=f"qorv-shard-{tokenize(f, first, n, dtype)}")
             for f, first, n in files]
    return n_in, n_out, dtype, names, files, loads


def read_set(path: PathArg, *, input_dtype: Optional[DTypeArg] = None) -> SetArrays:
    """The records of the set at path (a set folder, its manifest, or one
    dataset file) as SetArrays of dask arrays: inputs (records x n_in, shown
    as input_dtype: by default the type the set's names file records, else
    float32), outputs (float32, records x n_out) and flags (uint32 flag
    words; list k holds the records with bit 1 << k).  One chunk per shard;
    each shard is read when computed, in the worker, once for the three
    arrays of one compute."""
    n_in, n_out, dtype, _, files, loads = _shard_loads(path, input_dtype)
    parts: Tuple[list, list, list] = ([], [], [])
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


def frame_columns(input_names, output_names, n_in, n_out):
    """The column names of read_set_frame: the names file's names where
    there are (an output of class labels is named by its class), else in0
    ..., out0 ...; a name that would stand twice, or be "flags", keeps its
    default."""
    columns = default_names(input_names, n_in, "in") + default_names(output_names, n_out, "out")
    fallback = [f"in{i}" for i in range(n_in)] + [f"out{i}" for i in range(n_out)]
    counts = collections.Counter(columns + ["flags"])
    return [c if counts[c] == 1 else d for c, d in zip(columns, fallback)]


def read_set_frame(path: PathArg, *, input_dtype: Optional[DTypeArg] = None, names: bool = True) -> Any:
    """The set at path as a dask dataframe, one partition per shard (shards
    without records are left out), indexed by the global record ID ("id"),
    with the shards' first IDs as divisions: a column per input (of
    input_dtype, by default the set's), per output (float32) and "flags"
    (uint32).  Columns are named as the set's names file names them (the
    class labels for a label's outputs), else in0 ..., out0 ...;
    names=False names them so always."""
    import dask.dataframe as dd
    import pandas as pd

    n_in, n_out, dtype, found, files, loads = _shard_loads(path, input_dtype)
    columns = frame_columns(found[0] if names else None, found[1] if names else None, n_in, n_out)
    meta = pd.DataFrame({**{c: np.empty(0, dtype) for c in columns[:n_in]},
                         **{c: np.empty(0, np.float32) for c in columns[n_in:]},
                         "flags": np.empty(0, np.uint32)},
                        index=pd.RangeIndex(0, 0, name="id"))
    frame = dask.delayed(_frame_of, pure=True)
    kept = [(first, n, d) for (_, first, n), d in zip(files, loads) if n > 0]
    if not kept:
        return dd.from_pandas(meta, npartitions=1)
    parts = [frame(d, first, columns) for first, n, d in kept]
    divisions = tuple([first for first, _, _ in kept] + [kept[-1][0] + kept[-1][1] - 1])
    return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)
