"""Opening a path as a set or as one dataset file."""

import errno
import os
import stat
from typing import Any, Optional, Union

from . import _core
from ._errors import error_for
from ._types import DTypeArg, PathArg


def is_set_path(path):
    """Whether open() takes path as a set: a folder, or a file named manifest.json."""
    raw = os.fsencode(path)
    return os.path.isdir(raw) or os.path.basename(raw) == b"manifest.json"


def open(path: PathArg, *, input_dtype: Optional[DTypeArg] = None,  # noqa: A001  (qorv_dtio.open)
         allow_outside_links: bool = False, cache_dir: Optional[PathArg] = None, cache_limit: Optional[int] = None,
         **remote: Any) -> Any:
    """Open a dataset file (a Dataset), or a set (a DatasetSet): a set's
    folder or its manifest.json.  open_set() opens a single file as a set of
    one shard as well.

    input_dtype (float32, int32 or uint32) is how input words are shown;
    None (the default) takes the type the names file records (from_numpy
    and write_set record the type they stored), else float32.  A set's shard
    paths must stay inside its folder (a symbolic link out of it is refused)
    unless allow_outside_links=True, for a set assembled from links on
    purpose; it means nothing for a file.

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
    return _core.Dataset(path, input_dtype=input_dtype)


def reopen(kind, given, absolute, input_dtype, allow_outside_links, setup):
    """A pickled Dataset (kind "file") or DatasetSet ("set") in this process:
    opened again by its absolute path (path still shows it as given) and set
    up again as it was."""
    obj: Union[_core.Dataset, _core.DatasetSet]
    if kind == "file":
        obj = _core._reopen_file(given, absolute, input_dtype)
    else:
        obj = _core._reopen_set(given, absolute, input_dtype, allow_outside_links)
    if setup is not None:
        obj.setup(**setup)
    return obj


def open_failure(raw, shown, code, name, text, why):
    """The exception for a set that did not open (called by the compiled
    open_set): the set library's message, and what the path is when the
    system shows it: a path that does not open (the OSError subclass of its
    errno), a folder without a manifest ("an unfinished set" when shards
    are there)."""
    context = f"opening {shown}: {why}" if why else f"opening {shown}"
    path = os.fsdecode(raw)
    try:
        st = os.stat(raw)
    except OSError as e:
        return error_for(code, name, text, f"opening {shown}", e.errno, path)
    if code != -133 or not stat.S_ISDIR(st.st_mode):  # DIO_ERR_OPEN of a folder: look inside
        return error_for(code, name, text, context)
    manifest = os.path.join(raw, b"manifest.json")
    if os.path.lexists(manifest):
        try:
            os.close(os.open(manifest, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)))
        except OSError as e:
            return error_for(code, name, text, context, e.errno, os.fsdecode(manifest))
        return error_for(code, name, text, context)
    try:
        shards = sum(1 for entry in os.listdir(raw) if entry.endswith(b".dio"))
    except OSError as e:
        return error_for(code, name, text, f"opening {shown}", e.errno, path)
    if shards:
        what = (f"an unfinished set: no manifest.json beside its {shards} shard file{'s' if shards > 1 else ''} "
                "(what an interrupted write_set or import leaves; write the set again)")
    else:
        what = "not a set: the folder holds no manifest.json"
    return error_for(code, name, text, f"opening {shown}: {what}", errno.ENOENT, os.fsdecode(manifest))
