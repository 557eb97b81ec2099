"""Publishing a local set to a writable URL (fsspec: file://, memory://,
s3://, gs://, ...), shards first and the manifest last, so that a reader
never sees a manifest naming a shard that is not complete."""
import os

from . import _core

_CHUNK = 16 << 20


def publish(path, url, *, overwrite=False, storage_options=None):
    """Upload the set at path (a folder or its manifest.json) to url (the
    set's folder there).  Every shard is read whole and checked against
    the CRC-32C its manifest records first; then the shards are written,
    names.json when there is one, and manifest.json last.  A set already at
    url (a manifest.json) is refused unless overwrite=True (its readers may
    then see shards change under the old manifest while it runs).  Returns
    the URL of the published folder."""
    import fsspec

    from ._fetch import split_url

    s = _core.open_set(os.fsencode(path))
    try:
        s._verify()
        shards = [sh.path for sh in s.shards]
    finally:
        s.close()
    folder = os.path.dirname(os.fsdecode(path)) if os.path.basename(os.fsdecode(path)) == "manifest.json" \
        else os.fsdecode(path)
    base, manifest_url = split_url(url)
    fs, _root = fsspec.core.url_to_fs(base, **(storage_options or {}))
    target = fs._strip_protocol(manifest_url)
    if fs.exists(target) and not overwrite:
        raise FileExistsError(f"{url}: holds a set already (manifest.json); overwrite=True replaces it")

    def upload(name):
        dest = fs._strip_protocol(base + name)
        parent = dest.rsplit("/", 1)[0]
        if parent:
            fs.makedirs(parent, exist_ok=True)
        with open(os.path.join(folder, name), "rb") as src, fs.open(dest, "wb") as out:
            while True:
                chunk = src.read(_CHUNK)
                if not chunk:
                    break
                out.write(chunk)

    for name in shards:
        upload(name)
    if os.path.isfile(os.path.join(folder, "names.json")):
        upload("names.json")
    upload("manifest.json")
    return base
