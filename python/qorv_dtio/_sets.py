"""Opening a path as a set or as one dataset file."""

import os

from . import _core


def is_set_path(path):
    """Whether open() takes path as a set: a folder, or a file named manifest.json."""
    raw = os.fsencode(path)
    return os.path.isdir(raw) or os.path.basename(raw) == b"manifest.json"


def open(path, *, input_dtype="float32", allow_outside_links=False):  # noqa: A001  (qorv_dtio.open)
    """Open a dataset file (a Dataset), or a set (a DatasetSet): a set's
    folder or its manifest.json.  open_set() opens a single file as a set of
    one shard as well.  A set's shard paths must stay inside its folder
    (a symbolic link out of it is refused) unless allow_outside_links=True,
    for a set assembled from links on purpose; it means nothing for a file."""
    from ._paths import fs_path

    fs_path(path)  # TypeError / ValueError for what is not a path
    if is_set_path(path):
        return _core.open_set(path, input_dtype=input_dtype, allow_outside_links=bool(allow_outside_links))
    return _core.open(path, input_dtype=input_dtype)
