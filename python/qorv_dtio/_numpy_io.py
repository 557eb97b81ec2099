"""Whole datasets to and from numpy arrays: from_numpy, to_numpy."""

import errno
import operator
import os
import secrets
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import _core
from ._convert import class_list, flag_words, one_hot, record_arrays, stored_input_type
from ._names import ColumnNames, check_names, default_names, names_path, write_beside
from ._names import load as load_names
from ._names import text as names_text
from ._errors import ClosedError, open_error
from ._paths import fs_path
from ._progress import reporter
from ._types import ArrayArg, DTypeArg, FlagsArg, ListsArg, PathArg, ProgressArg
from ._writer import _shape

_INPUT_DTYPES = (np.dtype(np.float32), np.dtype(np.int32), np.dtype(np.uint32))


def _column_names(a):
    """The column names of a pandas DataFrame (all str), else None."""
    columns = getattr(a, "columns", None)
    if columns is None or not hasattr(a, "to_numpy"):
        return None
    names = list(columns)
    return tuple(names) if all(isinstance(c, str) for c in names) else None


def from_numpy(path: PathArg, X: ArrayArg, Y: Optional[ArrayArg] = None, lists: ListsArg = None, *,
               labels: Optional[ArrayArg] = None, n_classes: Optional[int] = None,
               class_names: Optional[Sequence[str]] = None, input_names: Optional[Sequence[Optional[str]]] = None,
               output_names: Optional[Sequence[Optional[str]]] = None, flags: Optional[FlagsArg] = None,
               tag: int = 0, sync: bool = False, progress: ProgressArg = False,
               allow_nonfinite_outputs: bool = False, allow_nonfinite_inputs: bool = True) -> _core.Header:
    """Write a new dataset of the records X (N x n_in) and Y (N x n_out; 1-D
    arrays are one column), or X and class labels, and return its Header.

    labels= in place of Y: one class per record, integers 0 to n_classes - 1
    (or, with class_names, the names themselves), stored as one-hot outputs
    of n_classes slots; give n_classes= or class_names= (class_names[k]
    names class k).  input_names= and output_names= (a name per column; the
    columns of a pandas DataFrame by default) go into the names file beside
    the dataset (PATH.dio.json), with the class names and the type the inputs
    are stored as (int32 words for integer inputs), which every reader takes
    by default.  Memberships: lists= (list indices or names, one for every
    record or one per record) or flags= (flag words); with neither every
    record is in list 0.

    The file is written under a temporary name beside path in writes of
    about 1 MiB and renamed into place once complete, so a failure (or
    Ctrl-C) leaves no file and an old one at path intact; a names file of an
    older dataset at path is replaced or removed.  sync=True: the file's data
    and its name are on the device before this returns (fsync of the file,
    then of the folder after the rename).  progress=True shows the records
    written on stderr (tqdm when installed, else a plain line); a callable
    is called as progress(done, total).

    A NaN or infinite output is refused (ValueError naming its record and
    column) unless allow_nonfinite_outputs=True: the set-up's statistics,
    classes and weights would not mean what they say.  Non-finite inputs
    (missing values) are stored unless allow_nonfinite_inputs=False."""
    raw, shown = fs_path(path)
    if os.path.isdir(raw):  # refused before anything is written beside it
        raise open_error(f"creating {shown}", errno.EISDIR, os.fsdecode(raw))
    shows = reporter(progress, f"writing {shown}")
    if (Y is None) == (labels is None):
        raise TypeError("give the outputs Y or labels=, one of them")
    if labels is None and (n_classes is not None or class_names is not None):
        raise TypeError("n_classes= and class_names= go with labels=")
    if input_names is None:
        input_names = _column_names(X)
    if labels is not None:
        if output_names is not None:
            raise TypeError("with labels= the outputs are the classes: give class_names=, not output_names=")
        n, class_names = class_list(n_classes, class_names)
        Y = one_hot(labels, n, class_names)
        if class_names is None:
            class_names = tuple(str(k) for k in range(n))
    elif output_names is None:
        output_names = _column_names(Y)
    x_source = np.asarray(X)
    x, y = record_arrays(x_source, Y, None, None, one_dim_is_one_record=False,
                         allow_nonfinite_outputs=bool(allow_nonfinite_outputs),
                         allow_nonfinite_inputs=bool(allow_nonfinite_inputs),
                         names=(input_names, output_names if labels is None else None))
    n_in, n_out, tag = _shape(x.shape[1], y.shape[1], tag)
    words = flag_words(x.shape[0], lists, flags)
    input_names = check_names(input_names, n_in, "input_names")
    output_names = check_names(output_names, n_out, "output_names")
    input_type = stored_input_type(x_source.dtype)
    names = None
    if input_names or output_names or labels is not None or input_type != "float32":
        names = names_text(n_in, n_out, x.shape[0], tag, input_type, input_names, output_names,
                           class_names if labels is not None else None)
    try:
        return write_with_names(raw, shown, x, y, words, tag, names, bool(sync), shows)
    finally:
        if shows is not None:
            shows.close()


def write_with_names(raw, shown, x, y, words, tag, names, sync=False, progress=None):
    """Write the dataset at raw (write_replacing) and its names file beside
    it: the names text, or none (an older one is removed, so that names
    never describe another dataset).  The names file is written first under
    a temporary name and renamed into place after the dataset; sync: both
    on the device (the folder synced after the renames)."""
    names_file = names_path(raw)
    names_temp = write_beside(names_file, names) if names is not None else None
    folder, name = os.path.split(raw)
    temp = os.path.join(folder, b".%s.%d.%s.tmp" % (name, os.getpid(), secrets.token_hex(4).encode()))
    try:
        header, _crc = write_replacing(raw, temp, shown, x, y, words, tag, sync=sync, progress=progress)
    except BaseException:
        if names_temp is not None:
            _unlink(names_temp)
        raise
    if names_temp is None:
        _unlink(names_file)
    else:
        try:
            os.replace(names_temp, names_file)
        except OSError:
            _unlink(names_temp)
            _unlink(names_file)
            raise
    if sync:
        _core.sync_folder(folder or b".")
    return header


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# Records a ShardWriter.put at a time: between two the interpreter runs its
# signal handlers (Ctrl-C) and the progress callback is called.
_CHUNK_BYTES = 4 << 20


def put_records(writer, x, y, words, progress=None):
    """Append the records to a ShardWriter in chunks of about 4 MiB, calling
    progress(done, total) after each."""
    n = x.shape[0]
    step = max(1, _CHUNK_BYTES // (4 * (1 + x.shape[1] + y.shape[1])))
    for start in range(0, n, step):
        stop = min(start + step, n)
        writer.put(x[start:stop], y[start:stop], words[start:stop])
        if progress is not None:
            progress(stop, n)


def write_replacing(raw, temp, shown, x, y, words, tag, before_rename=None, sync=False, crc=False, progress=None):
    """Write the records (in the writer's exact form) to the file temp,
    finish it and rename it to raw; on any failure temp is removed.
    before_rename (a callable of temp) runs with the records written but the
    file not yet finished; progress(done, total) is called as records are
    written (an exception it raises stops the write).  (Header, the file's
    CRC-32C with crc=True)."""
    writer = None
    try:
        writer = _core.ShardWriter(temp, shown, x.shape[1], y.shape[1], tag, crc)
        put_records(writer, x, y, words, progress)
        if before_rename is not None:
            before_rename(temp)
        header, crc, _bytes = writer.end(sync)
        os.replace(temp, raw)
    except BaseException:
        if writer is not None:
            writer.abort()
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return header, crc


def _source_path(source):
    """(path, the Dataset's input dtype or None, its names or None)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        return source, None
    path = getattr(source, "path", None)
    if path is None or not hasattr(source, "closed"):
        raise TypeError(f"to_numpy reads a path or a Dataset, not {type(source).__name__}")
    if source.closed:
        raise ClosedError("the dataset is closed")
    return path, source


def _list_rows(flags, k):
    if isinstance(k, (bool, np.bool_)):
        raise TypeError("list must be an int 0-3 or None, not bool")
    try:
        k = operator.index(k)
    except TypeError:
        raise TypeError(f"list must be an int 0-3 or None, not {type(k).__name__}") from None
    if not 0 <= k <= 3:
        raise ValueError(f"list {k} is not 0, 1, 2 or 3")
    if k == 3:  # list 0 followed by list 1
        return np.concatenate([_list_rows(flags, 0), _list_rows(flags, 1)])
    return np.flatnonzero(flags & np.uint32(1 << k))


def to_numpy(source: Union[PathArg, _core.Dataset], list: Optional[int] = None, *,
             input_dtype: Optional[DTypeArg] = None, return_flags: bool = False, return_names: bool = False,
             progress: ProgressArg = False) -> Tuple[Any, ...]:
    """(X, Y) copies of the records of a dataset (a path or an open Dataset,
    whose file is read): every record (list=None) or those of list k, in file
    order (list 3: list 0 then list 1).

    X shows the input words as input_dtype: float32, int32 or uint32; by
    default the type the names file records (from_numpy and write_set
    record the type they stored), a Dataset's own input_dtype, else float32.
    return_flags=True adds their flag words (uint32); return_names=True adds
    ColumnNames(inputs, outputs): a name for every input and output column,
    from the names file where it has one, else "in0", "out0", ...
    progress=True shows the records read on stderr (tqdm when installed,
    else a plain line); a callable is called as progress(done, total)."""
    path, dataset = _source_path(source)
    raw, shown = fs_path(path)
    if input_dtype is not None and np.dtype(input_dtype) not in _INPUT_DTYPES:
        raise ValueError(f"input_dtype must be float32, int32 or uint32, not {np.dtype(input_dtype)}")
    shows = reporter(progress, f"reading {shown}")
    try:
        header, flags, words, outputs = _core.read_records(raw, shown, shows)
    finally:
        if shows is not None:
            shows.close()
    if dataset is not None:
        names_of = (dataset.input_names, dataset.output_names)
        own = dataset.input_dtype
    else:
        found = load_names(names_path(raw), header.n_in, header.n_out, header.n_records)
        names_of = (found.inputs, found.outputs) if found is not None else (None, None)
        own = found.input_type if found is not None else None
    dtype = np.dtype(input_dtype if input_dtype is not None else own or np.float32)
    if dtype not in _INPUT_DTYPES:
        raise ValueError(f"input_dtype must be float32, int32 or uint32, not {dtype}")
    if list is not None:
        rows = _list_rows(flags, list)
        flags, words, outputs = flags[rows], words[rows], outputs[rows]
    result: Tuple[Any, ...] = (words.view(dtype), outputs) + ((flags,) if return_flags else ())
    if return_names:
        result += (ColumnNames(tuple(default_names(names_of[0], header.n_in, "in")),
                               tuple(default_names(names_of[1], header.n_out, "out"))),)
    return result
