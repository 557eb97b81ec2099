"""File names as the library takes them."""

import os


def fs_path(path):
    """(bytes for the library, text for messages) of a str, bytes or
    os.PathLike path."""
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"a path must be str, bytes or os.PathLike, not {type(path).__name__}")
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("the path holds a NUL character")
    shown = os.fsdecode(raw).encode("utf-8", "backslashreplace").decode("utf-8")
    return raw, shown
