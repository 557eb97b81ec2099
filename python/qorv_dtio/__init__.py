"""qorv_dtio: training records in dataset files, served to numpy and PyTorch."""

try:
    import numpy as _np  # noqa: F401  (the only run-time dependency)
except ImportError as _e:  # pragma: no cover - depends on the interpreter
    import sys as _sys

    raise ImportError(
        "qorv_dtio needs numpy, which this interpreter (" + _sys.executable + ") does not have. "
        "Use an interpreter that has it: on Debian /usr/bin/python3 with python3-numpy, "
        "or a virtual environment made with --system-site-packages."
    ) from _e

try:
    from . import _core
except ImportError as _e:
    import os as _os

    from importlib.machinery import EXTENSION_SUFFIXES as _suffixes

    _here = _os.path.dirname(_os.path.abspath(__file__))
    if not any(_os.path.exists(_os.path.join(_here, "_core" + _s)) for _s in _suffixes):
        # The package's sources (python/qorv_dtio of the repository) were
        # found before an installed package: they hold no compiled module.
        raise ImportError(
            f"qorv_dtio: {_here} holds the package's sources without its compiled module (_core); "
            "Python found them first because it runs in their folder or they are on sys.path. "
            "Install the package (pip install ./python from the repository root) or build it "
            "(cmake -DQORV_BUILD_PYTHON=ON, then PYTHONPATH=<build>/python), and run Python "
            "from another folder."
        ) from None
    raise
from ._errors import (  # noqa: F401
    DioError, ArgumentError, OutOfMemoryError, NotSetUpError, ReadError, WriteError, OpenError,
    EndOfListError, ZeroFrequencyError, ClosedError, ImportFailed,
)

__version__ = _core.version

# Writing, the header, numpy round trips (core-write).
from ._core import Header  # noqa: F401
from ._writer import Writer, create  # noqa: F401
from ._numpy_io import from_numpy, to_numpy  # noqa: F401
from ._names import ColumnNames  # noqa: F401

# Reading, set-up, views, epochs and batches (core-read).
from ._core import (  # noqa: F401
    Dataset, Record, Findings, FindingsFlags, Classes, BatchIterator,
)

# CSV import (from_csv: the dtio tool's import run in this process)
from ._csv import from_csv, ImportReport  # noqa: F401,E402

# Sets: datasets over many shard files (set-py).  open() takes a set's
# folder or manifest.json as well and returns a DatasetSet for it.
from ._core import open_set, DatasetSet, SetFindings, Shard, ShardViews  # noqa: F401,E402
from ._sets import open  # noqa: F401,E402,F811


# Sets at a URL, through the machine's cache: imported when first named (and
# aiohttp / fsspec only when a URL is opened).
_REMOTE_NAMES = ("RemoteSet", "CacheFullError", "FetchError")


def __getattr__(name):
    if name in _REMOTE_NAMES:
        from . import _remote
        return getattr(_remote, name)
    if name == "publish":
        from ._publish import publish
        return publish
    raise AttributeError(f"module 'qorv_dtio' has no attribute {name!r}")


__all__ = [
    "DioError", "ArgumentError", "OutOfMemoryError", "NotSetUpError", "ReadError", "WriteError", "OpenError",
    "EndOfListError", "ZeroFrequencyError", "ClosedError", "ImportFailed",
    "Header", "Writer", "create", "from_numpy", "to_numpy", "ColumnNames",
    "open", "Dataset", "Record", "Findings", "FindingsFlags", "Classes", "BatchIterator",
    "from_csv", "ImportReport", "open_set", "DatasetSet", "SetFindings", "Shard", "ShardViews",
    "RemoteSet", "CacheFullError", "FetchError", "publish",
]
