"""Whole datasets to and from numpy arrays: from_numpy, to_numpy."""

import operator
import os
import secrets

import numpy as np

from . import _core
from ._convert import flag_words, record_arrays
from ._errors import ClosedError
from ._paths import fs_path
from ._writer import _shape

_INPUT_DTYPES = (np.dtype(np.float32), np.dtype(np.int32), np.dtype(np.uint32))


def from_numpy(path, X, Y, lists=None, *, flags=None, tag=0, sync=False):
    """Write a new dataset of the records X (N x n_in) and Y (N x n_out; 1-D
    arrays are one column) and return its Header.  The file is written under
    a temporary name beside path in writes of about 1 MiB and renamed into
    place once complete, so a failure leaves no file and an old one at path
    intact.  sync=True: the file's data and its name are on the device before
    this returns (fsync of the file, then of the folder after the rename)."""
    raw, shown = fs_path(path)
    x, y = record_arrays(X, Y, None, None, one_dim_is_one_record=False)
    n_in, n_out, tag = _shape(x.shape[1], y.shape[1], tag)
    words = flag_words(x.shape[0], lists, flags)
    folder, name = os.path.split(raw)
    temp = os.path.join(folder, b".%s.%d.%s.tmp" % (name, os.getpid(), secrets.token_hex(4).encode()))
    header, _crc = write_replacing(raw, temp, shown, x, y, words, tag, sync=bool(sync))
    if sync:
        _core.sync_folder(folder or b".")
    return header


def write_replacing(raw, temp, shown, x, y, words, tag, before_rename=None, sync=False, crc=False):
    """Write the records (in the writer's exact form) to the file temp,
    finish it and rename it to raw; on any failure temp is removed.
    before_rename (a callable of temp) runs with the records written but the
    file not yet finished.  (Header, the file's CRC-32C with crc=True)."""
    writer = None
    try:
        writer = _core.ShardWriter(temp, shown, x.shape[1], y.shape[1], tag, crc)
        writer.put(x, y, words)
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
    if isinstance(source, (str, bytes, os.PathLike)):
        return source, None
    path = getattr(source, "path", None)
    if path is None or not hasattr(source, "closed"):
        raise TypeError(f"to_numpy reads a path or a Dataset, not {type(source).__name__}")
    if source.closed:
        raise ClosedError("the dataset is closed")
    return path, getattr(source, "input_dtype", None)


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


def to_numpy(source, list=None, *, input_dtype=None, return_flags=False):
    """(X, Y) copies of the records of a dataset (a path or an open Dataset,
    whose file is read): every record (list=None) or those of list k, in file
    order (list 3: list 0 then list 1).  X shows the input words as
    input_dtype (float32, int32 or uint32; for a Dataset its own by default).
    return_flags=True adds their flag words (uint32)."""
    path, own_dtype = _source_path(source)
    dtype = np.dtype(input_dtype if input_dtype is not None else own_dtype or np.float32)
    if dtype not in _INPUT_DTYPES:
        raise ValueError(f"input_dtype must be float32, int32 or uint32, not {dtype}")
    raw, shown = fs_path(path)
    _, flags, words, outputs = _core.read_records(raw, shown)
    if list is not None:
        rows = _list_rows(flags, list)
        flags, words, outputs = flags[rows], words[rows], outputs[rows]
    x = words.view(dtype)
    return (x, outputs, flags) if return_flags else (x, outputs)
