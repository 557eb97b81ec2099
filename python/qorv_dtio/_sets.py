"""Opening a path as a set or as one dataset file."""

import os

from . import _core


def is_set_path(path):
    """Whether open() takes path as a set: a folder, or a file named manifest.json."""
    raw = os.fsencode(path)
    return os.path.isdir(raw) or os.path.basename(raw) == b"manifest.json"


def open(path, *, input_dtype="float32", allow_outside_links=False, cache_dir=None, cache_limit=None,  # noqa: A001
         **remote):
    """Open a dataset file (a Dataset), or a set (a DatasetSet): a set's
    folder or its manifest.json.  open_set() opens a single file as a set of
    one shard as well.  A set's shard paths must stay inside its folder
    (a symbolic link out of it is refused) unless allow_outside_links=True,
    for a set assembled from links on purpose; it means nothing for a file.

    A URL (http://, https://, or any fsspec URL such as s3://, file://,
    memory://) of a set's folder or its manifest.json opens a RemoteSet,
    served through the machine's cache: cache_dir (default
    $QORV_DTIO_CACHE, else ~/.cache/qorv_dtio), cache_limit (bytes, None for
    no limit), and timeout (seconds, 30), retries (5), connections (8),
    storage_options (fsspec's), ssl (aiohttp's: an SSLContext, or False)."""
    from ._fetch import is_url
    from ._paths import fs_path

    if is_url(path):
        from ._remote import RemoteSet
        if allow_outside_links:
            raise ValueError("allow_outside_links is for local sets; a remote set's shards are fetched by path")
        return RemoteSet(path, cache_dir=cache_dir, cache_limit=cache_limit, input_dtype=input_dtype, **remote)
    if cache_dir is not None or cache_limit is not None or remote:
        raise TypeError("cache_dir, cache_limit and " + ", ".join(sorted(remote) or ["the fetching options"]) +
                        " are for sets at a URL, not for a local path")
    fs_path(path)  # TypeError / ValueError for what is not a path
    if is_set_path(path):
        return _core.open_set(path, input_dtype=input_dtype, allow_outside_links=bool(allow_outside_links))
    return _core.open(path, input_dtype=input_dtype)
