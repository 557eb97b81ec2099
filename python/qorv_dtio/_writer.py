"""Writing datasets: create, Writer."""

import operator
import os
from types import TracebackType
from typing import Any, Optional, Type

import numpy as np

from . import _core
from ._core import Header
from ._convert import flag_words, record_arrays
from ._errors import ClosedError, DioError
from ._paths import fs_path
from ._progress import reporter
from ._types import ArrayArg, FlagsArg, ListsArg, PathArg, ProgressArg

_INT32_MAX = 2**31 - 1


def _count(value, what):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be an int, not bool")
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an int, not {type(value).__name__}") from None
    return value


def _shape(n_in, n_out, tag):
    n_in, n_out, tag = _count(n_in, "n_in"), _count(n_out, "n_out"), _count(tag, "tag")
    if n_in < 0 or n_out < 0:
        raise ValueError("n_in and n_out must not be negative")
    if 4 * (1 + n_in + n_out) > _INT32_MAX:
        raise ValueError(f"a record of {n_in} inputs and {n_out} outputs is larger than 2^31 - 1 bytes")
    if not -2**31 <= tag <= _INT32_MAX:
        raise ValueError("tag must fit a signed 32-bit integer")
    return n_in, n_out, tag


def _check_continuable(raw, shown, n_in, n_out):
    """append=True continues only a dataset of the same shape; the library
    would put a new header over anything else and lose its records."""
    if not os.path.exists(raw) or os.path.getsize(raw) == 0:
        return
    header = _core.peek_header(raw)
    if header is None or not header.is_dataset:
        raise ValueError(f"{shown} is not a dataset file; append=True continues a dataset")
    if (header.n_in, header.n_out, header.rec_words) != (n_in, n_out, 1 + n_in + n_out):
        raise ValueError(f"{shown} holds records of {header.n_in} inputs and {header.n_out} outputs, "
                         f"not {n_in} and {n_out}")


def create(path: PathArg, n_in: int, n_out: int, tag: int = 0, *, append: bool = False) -> "Writer":
    """A Writer of a new dataset at path (an existing file is replaced), or,
    with append=True, of the dataset there, continued after its records (a
    missing file is created).  tag is stored in a new header only."""
    raw, shown = fs_path(path)
    n_in, n_out, tag = _shape(n_in, n_out, tag)
    if append:
        _check_continuable(raw, shown, n_in, n_out)
    return Writer._made(_core.WriterCore(raw, shown, n_in, n_out, tag, not append), path)


class Writer:
    """Writes records to one dataset; made by create().  Close it (or use it
    as a context manager): the record counters reach the file at close."""

    __slots__ = ("_core", "_path")
    _core: _core.WriterCore
    _path: PathArg

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        raise TypeError("use qorv_dtio.create() to make a Writer")

    @classmethod
    def _made(cls, core, path):
        self = object.__new__(cls)
        self._core = core
        self._path = path
        return self

    @property
    def path(self) -> PathArg:
        """The path as given to create()."""
        return self._path

    @property
    def closed(self) -> bool:
        """Whether the writer is closed."""
        return self._core.closed

    @property
    def n_in(self) -> int:
        """Inputs per record."""
        return self._core.n_in

    @property
    def n_out(self) -> int:
        """Outputs per record."""
        return self._core.n_out

    @property
    def header(self) -> Header:
        """The header as it stands: the counters so far (on disk only after close)."""
        return self._core.header

    def __len__(self) -> int:
        """The records written so far (those of the file before, with append=True)."""
        return len(self._core)

    def _check_open(self):
        if self._core.closed:
            raise ClosedError(f"the writer of {fs_path(self._path)[1]} is closed")

    def _records(self, inputs, outputs, lists, flags, default=1, allow_out=False, allow_in=True):
        self._check_open()
        x, y = record_arrays(inputs, outputs, self._core.n_in, self._core.n_out, allow_nonfinite_outputs=bool(allow_out),
                             allow_nonfinite_inputs=bool(allow_in))
        return x, y, flag_words(x.shape[0], lists, flags, default)

    def append(self, inputs: ArrayArg, outputs: ArrayArg, lists: ListsArg = None, *, flags: Optional[FlagsArg] = None,
               progress: ProgressArg = False, allow_nonfinite_outputs: bool = False,
               allow_nonfinite_inputs: bool = True) -> int:
        """Append N records (inputs N x n_in, outputs N x n_out; 1-D arrays are
        one record) and return the ID of the first.  Memberships: flags= (flag
        words) or lists= (list indices or names); with neither, every record
        goes into list 0.  Records written before a failure (or Ctrl-C) stay.
        progress=True shows the records written on stderr (tqdm when
        installed, else a plain line); a callable is called as
        progress(done, total), with the writer busy (it must not use it).
        A NaN or infinite output refuses the call, nothing written, unless
        allow_nonfinite_outputs=True; non-finite inputs are stored unless
        allow_nonfinite_inputs=False (as from_numpy)."""
        x, y, f = self._records(inputs, outputs, lists, flags, 1, allow_nonfinite_outputs, allow_nonfinite_inputs)
        shows = reporter(progress, f"appending to {fs_path(self._path)[1]}")
        try:
            return self._core.write(-1, x, y, f, shows)
        finally:
            if shows is not None:
                shows.close()

    def overwrite(self, i: int, inputs: ArrayArg, outputs: ArrayArg, lists: ListsArg = None, *,
                  flags: Optional[FlagsArg] = None, allow_nonfinite_outputs: bool = False,
                  allow_nonfinite_inputs: bool = True) -> None:
        """Overwrite records i to i + N - 1 (negative i counts from the end);
        non-finite values as append takes them."""
        i = _count(i, "i")
        x, y, f = self._records(inputs, outputs, lists, flags, 1, allow_nonfinite_outputs, allow_nonfinite_inputs)
        n = len(self._core)
        if i < 0:
            i += n
        if i < 0 or i + x.shape[0] > n:
            raise IndexError(f"records {i} to {i + x.shape[0] - 1} are not all in the dataset ({n} records)")
        self._core.write(i, x, y, f, None)

    def set_lists(self, ids: ArrayArg, lists: ListsArg = None, *, flags: Optional[FlagsArg] = None) -> None:
        """Rewrite only the flag words of records ids (an int or a sequence;
        negative IDs count from the end), from lists= or flags=."""
        self._check_open()
        a = np.asarray(ids)
        if a.dtype.kind not in "iu":
            raise TypeError(f"ids must be integers, not {a.dtype}")
        a = a.reshape(-1).astype(np.int64)
        n = len(self._core)
        a = np.where(a < 0, a + n, a)
        bad = a[(a < 0) | (a >= n)]
        if bad.size:
            raise IndexError(f"record {int(bad[0])} is not in the dataset ({n} records)")
        words = flag_words(a.shape[0], lists, flags, default=None)
        self._core.set_flags(np.ascontiguousarray(a, dtype=np.int32), words)

    def close(self) -> None:
        """Write the header and close the file; WriteError when that fails.
        A second close does nothing."""
        self._core.close()

    def __enter__(self) -> "Writer":
        """The writer itself (ClosedError when closed)."""
        self._check_open()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        """close(); a failed close raises WriteError unless an exception is
        already on its way (that one goes on)."""
        if exc_type is None:
            self.close()
            return
        try:
            self.close()
        except DioError:
            pass  # the exception already on its way says more

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"{len(self)} records"
        return f"<qorv_dtio.Writer {fs_path(self._path)[1]!r} {self.n_in} in, {self.n_out} out, {state}>"
