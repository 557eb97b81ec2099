"""from_csv: a CSV file into a dataset, by the ``dtio import`` command's own
code running in this process (same files, same results, same failure words).

Options are Python values; ``_command_line`` turns them into the command's
option strings, the one place where that happens."""

import operator
import os
import re
from typing import Any, NamedTuple, Optional, Tuple

import numpy as np

from . import _core
from ._errors import ImportFailed
from ._progress import reporter
from ._types import PathArg, ProgressArg

__all__ = ["from_csv", "ImportReport"]


class ImportReport(NamedTuple):
    """What ``from_csv`` wrote.  ``lists`` counts the records of lists 0, 1
    and 2 (a record in two lists counts in both); ``classes`` holds the class
    labels by output slot when a label column was read, else None; ``notes``
    the lines ``dtio import`` prints as notes; ``names_file`` the path of the
    names file written beside the dataset (in the set's folder with
    ``shard_size``); ``shards`` the number of shards of the set written with
    ``shard_size``, else None."""

    n_in: int
    n_out: int
    records: int
    lists: Tuple[int, int, int]
    classes: Optional[Tuple[str, ...]]
    notes: Tuple[str, ...]
    names_file: str
    shards: Optional[int] = None


def _integer(option, value):
    # bool is an int to Python but never what is meant here.
    if isinstance(value, (bool, np.bool_)) or not hasattr(type(value), "__index__"):
        raise TypeError(f"{option}= takes an int, not {type(value).__name__}")
    return operator.index(value)


def _flag(option, value):
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{option}= takes True or False, not {type(value).__name__}")
    return bool(value)


def _column(option, item):
    """One column: a header name or a 1-based column number."""
    if isinstance(item, str):
        if not item or "," in item:
            raise ValueError(f"{option}=: {item!r} is not a column name (a name in a list holds no comma; "
                             "give such columns by number)")
        return item
    number = _integer(option, item)
    if number < 1:
        raise ValueError(f"{option}=: column numbers start at 1, not {number}")
    return str(number)


def _columns(option, value, many):
    """A column list as the command line writes it: "2-5,x7,label"."""
    if isinstance(value, str):
        return value  # the command line's own syntax, ranges included
    if isinstance(value, (bytes, bytearray)):
        raise TypeError(f"{option}= takes str or int column names/numbers, not bytes")
    if hasattr(type(value), "__index__") and np.ndim(value) == 0:
        return _column(option, value)
    if not many:
        raise TypeError(f"{option}= takes one column (a name or a 1-based number), not {type(value).__name__}")
    try:
        items = list(value)
    except TypeError:
        raise TypeError(f"{option}= takes a column name or number or a list of them, "
                        f"not {type(value).__name__}") from None
    if not items:
        raise ValueError(f"{option}= names no column")
    return ",".join(_column(option, item) for item in items)


def _split(value):
    if isinstance(value, str):
        return value
    try:
        parts = list(value)
    except TypeError:
        raise TypeError(f"split= takes a str like '70/15/15' or 2 or 3 ints, not {type(value).__name__}") from None
    return "/".join(str(_integer("split", p)) for p in parts)


def _size(value):
    """A shard size: an int of bytes, or the command line's text ("256M")."""
    if isinstance(value, str):
        return value
    size = _integer("shard_size", value)
    if size < 1:
        raise ValueError(f"shard_size= takes a positive number of bytes, not {size}")
    return str(size)


def _label(item):
    """One class label as a field of the command's list: quoted where it holds
    a comma, a quote, a line end or blanks at either end, as the tool writes
    CSV fields."""
    if not isinstance(item, str):
        raise TypeError(f"classes= labels are str, not {type(item).__name__}")
    if any(c in item for c in ',"\r\n') or item[:1] in (" ", "\t") or item[-1:] in (" ", "\t"):
        return '"' + item.replace('"', '""') + '"'
    return item


def _classes(value):
    """The classes' order: "first-seen", "sorted" (or the command's own list
    text, "a,b,c"), or the class labels in order."""
    if isinstance(value, str):
        return value
    if isinstance(value, (bytes, bytearray)) or not hasattr(value, "__iter__"):
        raise TypeError(f"classes= takes 'first-seen', 'sorted' or a list of class labels, "
                        f"not {type(value).__name__}")
    labels = [_label(item) for item in value]
    if not labels:
        raise ValueError("classes= names no class")
    if len(labels) == 1 and not labels[0].startswith('"'):
        labels[0] = '"' + labels[0] + '"'  # a list of one, never taken for an order
    return ",".join(labels)


def _text(option, value):
    if not isinstance(value, str):
        raise TypeError(f"{option}= takes a str, not {type(value).__name__}")
    return value


# Keyword -> (command-line option, converter of the value to its string).
_VALUED = {
    "inputs": ("inputs", lambda v: _columns("inputs", v, True)),
    "outputs": ("outputs", lambda v: _columns("outputs", v, True)),
    "label": ("label", lambda v: _columns("label", v, False)),
    "list_column": ("list-column", lambda v: _columns("list_column", v, False)),
    "split": ("split", _split),
    "seed": ("seed", lambda v: str(_integer("seed", v))),
    "tag": ("tag", lambda v: str(_integer("tag", v))),
    "delimiter": ("delimiter", lambda v: _text("delimiter", v)),
    "classes": ("classes", _classes),
    "shard_size": ("shard-size", _size),
}
_FLAGS = {"allow_one_class": "allow-one-class", "force": "force"}


def _command_line(options):
    """(name, value) pairs of ``dtio import``'s options, value None for a flag."""
    line = []
    for keyword, value in options.items():
        if keyword == "header":
            if value is not None:
                line.append(("header" if _flag("header", value) else "no-header", None))
        elif keyword in _FLAGS:
            if _flag(keyword, value):
                line.append((_FLAGS[keyword], None))
        elif value is not None:
            name, convert = _VALUED[keyword]
            line.append((name, convert(value)))
    return line


def _python_words(message):
    """A usage message of the command with the keywords of from_csv in place of its options."""
    def keyword(m):
        name = m.group(1)
        return {"header": "header=True", "no-header": "header=False"}.get(name, name.replace("-", "_") + "=")
    return re.sub(r"--([a-z][a-z-]*)", keyword, message)


def _path(name, value):
    path = os.fspath(value)
    if path in ("-", b"-"):
        raise ValueError(f"{name}: '-' (standard input) is read by the dtio tool only; "
                         "give a file's path ('./-' for a file named '-')")
    return os.fsencode(path)


def _decoded(raw):
    return raw.decode("utf-8", "replace")


def from_csv(csv_path: PathArg, out_path: PathArg, *, inputs: Any = None, outputs: Any = None,
             label: Optional[Any] = None, classes: Optional[str] = None, allow_one_class: bool = False,
             list_column: Optional[Any] = None, split: Any = None, seed: Optional[int] = None,
             header: Optional[bool] = None, delimiter: Optional[str] = None, tag: Optional[int] = None,
             force: bool = False, shard_size: Optional[Any] = None, progress: ProgressArg = False) -> ImportReport:
    """Imports the CSV file csv_path into a new dataset out_path and its names
    file (``OUT.dio.json``), as ``dtio import`` does with the same options.

    Columns are header names or 1-based numbers: one (``label``,
    ``list_column``), or for ``inputs``/``outputs`` a list of them or a str in
    the command line's syntax (``"x1-x4,7"``).  ``split`` is ``"70/15/15"`` or
    ``(70, 15, 15)``; ``header`` None detects the header row, True/False says
    whether there is one; ``delimiter`` ``","``, ``";"`` or ``"tab"``;
    ``classes`` ``"first-seen"``, ``"sorted"`` or the class labels in the
    order of their output slots (a list of str, e.g. ``["cat", "dog"]``: a
    label of the file that the list lacks raises ImportFailed naming its
    line; a listed class the file lacks keeps its slot, with a note).  ``shard_size`` (bytes, an
    int or a str such as ``"256M"``) writes a set instead: out_path is a
    folder of shards of at most that size and their manifest.json, as
    ``dtio import --shard-size``; ``force`` then replaces only a set folder.

    Returns an ImportReport.  A file that cannot be imported raises
    ImportFailed(where, what) with the command's words (its ``notes`` attribute
    holds the notes made before); options that do not go together raise
    ValueError, values of the wrong type TypeError.  Nothing is printed
    unless progress=True: then the records written (the import's second
    pass) are shown on stderr (tqdm when installed, else a plain line); a
    callable is called as progress(done, total)."""
    line = _command_line(dict(inputs=inputs, outputs=outputs, label=label, classes=classes,
                              allow_one_class=allow_one_class, list_column=list_column, split=split,
                              seed=seed, header=header, delimiter=delimiter, tag=tag, force=force,
                              shard_size=shard_size))
    shows = reporter(progress, f"importing {os.fsdecode(os.fspath(csv_path))}")
    try:
        r = _core.import_csv(_path("csv_path", csv_path), _path("out_path", out_path), line, shows)
        if shows is not None and r["status"] == "ok":
            shows(r["records"], r["records"])
    finally:
        if shows is not None:
            shows.close()
    notes = tuple(_decoded(n) for n in r["notes"])
    if r["status"] == "usage":
        raise ValueError(_python_words(_decoded(r["what"])))
    if r["status"] != "ok":
        failure = ImportFailed(os.fsdecode(r["where"]), _decoded(r["what"]))
        failure.notes = notes
        raise failure
    classes_found = r["classes"]
    return ImportReport(
        n_in=r["n_in"], n_out=r["n_out"], records=r["records"], lists=(r["lists"][0], r["lists"][1], r["lists"][2]),
        classes=None if classes_found is None else tuple(_decoded(c) for c in classes_found),
        notes=notes, names_file=os.fsdecode(r["names_file"]), shards=r.get("shards"))
