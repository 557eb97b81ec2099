"""The names file beside a dataset (``NAME.dio.json``) or in a set's folder
(``names.json``): the names of the inputs, the outputs and the classes, and
the type of the input words, as docs/format.md describes it.  ``dtio import``
writes it; from_numpy and write_set write it too; every reader uses it.

A names file is used only when the shape it records (inputs, outputs,
records) is the dataset's: a dataset replaced or continued without it is
read as one without names."""

import json
import os
import secrets
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

FORMAT = "dtio dataset names"
VERSION = 1
SET_NAMES = b"names.json"  # in a set's folder
_MAX_BYTES = 64 << 20  # more is no names file a writer of this format made
INPUT_TYPES = ("float32", "int32", "uint32")


class Names(NamedTuple):
    """What a names file says: a name (or None) per input and per output
    slot, the class labels by output slot (with a label), the label's
    column name, and the type of the input words."""

    inputs: Tuple[Optional[str], ...]
    outputs: Tuple[Optional[str], ...]
    classes: Optional[Tuple[str, ...]]
    label: Optional[str]
    input_type: str


class ColumnNames(NamedTuple):
    """A name for every input column and every output column (to_numpy's
    return_names=True): the names file's, else "in0", "out0", ..."""

    inputs: Tuple[str, ...]
    outputs: Tuple[str, ...]


def names_path(dataset: bytes) -> bytes:
    """The names file of a dataset file: a final .dio gets .json, any other
    path .dio.json."""
    return dataset + b".json" if dataset.endswith(b".dio") and len(dataset) > 4 else dataset + b".dio.json"


def _slots(items: Any, n: int) -> Optional[Tuple[Optional[str], ...]]:
    if not isinstance(items, list):
        return None
    names: List[Optional[str]] = []
    for item in items[:n]:
        name = item.get("name") if isinstance(item, dict) else None
        names.append(name if isinstance(name, str) else None)
    return tuple(names + [None] * (n - len(names)))


def load(path: bytes, n_in: int, n_out: int, n_recs: int) -> Optional[Names]:
    """The names of the file at path when it is a names file of a dataset
    of this shape, else None (no file, another shape, not readable)."""
    try:
        if not os.path.isfile(path):  # a FIFO would wait for a writer
            return None
        with open(path, "rb") as f:
            text = f.read(_MAX_BYTES + 1)
        if len(text) > _MAX_BYTES:
            return None
        root = json.loads(text.decode("utf-8", "replace"))
    except (OSError, ValueError):
        return None
    if not isinstance(root, dict) or root.get("version") != VERSION:
        return None
    d = root.get("dataset")
    if not isinstance(d, dict) or (d.get("nIn"), d.get("nOut"), d.get("nRecs")) != (n_in, n_out, n_recs):
        return None
    input_type = d.get("inputType", "float32")
    if input_type not in INPUT_TYPES:
        input_type = "float32"
    inputs = _slots(root.get("inputs"), n_in)
    if inputs is None:
        return None
    label = root.get("label")
    classes: Optional[Tuple[str, ...]] = None
    label_name = None
    if isinstance(label, dict):
        found = label.get("classes")
        if not isinstance(found, list):
            return None
        classes = tuple(c if isinstance(c, str) else "" for c in found)
        label_name = label.get("name") if isinstance(label.get("name"), str) else None
        outputs = tuple(list(classes[:n_out]) + [None] * (n_out - len(classes)))
    else:
        found_outputs = _slots(root.get("outputs"), n_out)
        if found_outputs is None:
            return None
        outputs = found_outputs
    return Names(inputs, outputs, classes, label_name, input_type)


def given_or_none(names: Optional[Tuple[Optional[str], ...]]) -> Optional[Tuple[Optional[str], ...]]:
    """names, or None when no slot has one."""
    if names is None or all(n is None for n in names):
        return None
    return names


def class_names(names: Optional[Names], findings: Any) -> Optional[Tuple[str, ...]]:
    """The class labels in class-index order (that of findings.classes,
    class_of and target='class') when set-up found one-hot classes, else by
    output slot; None without labels."""
    if names is None or names.classes is None:
        return None
    classes = getattr(findings, "classes", None) if findings is not None else None
    if classes is None:
        return names.classes
    patterns = np.asarray(classes.patterns)
    slots = patterns.argmax(axis=1) if patterns.size else np.zeros(0, np.int64)
    one_hot = patterns.size and bool(np.all(patterns.sum(axis=1) == 1) and np.all((patterns == 0) | (patterns == 1)))
    if not one_hot or patterns.shape[1] != len(names.classes):
        return names.classes
    return tuple(names.classes[int(s)] for s in slots)


def default_names(names: Optional[Sequence[Optional[str]]], n: int, prefix: str) -> List[str]:
    """Column names: the given ones where there are, else prefix + slot;
    a name given twice (or used by another default) keeps its default."""
    chosen = [prefix + str(i) for i in range(n)]
    if names is not None:
        for i, name in enumerate(names[:n]):
            if name:
                chosen[i] = name
    counts: Dict[str, int] = {}
    for name in chosen:
        counts[name] = counts.get(name, 0) + 1
    return [name if counts[name] == 1 else prefix + str(i) for i, name in enumerate(chosen)]


def text(n_in: int, n_out: int, n_recs: int, tag: int, input_type: str,
         input_names: Optional[Sequence[Optional[str]]] = None,
         output_names: Optional[Sequence[Optional[str]]] = None,
         class_names: Optional[Sequence[str]] = None, label: Optional[str] = None,
         columns: Optional[Tuple[Sequence[int], Sequence[int]]] = None) -> str:
    """The names file of a dataset of this shape.  With class_names the
    outputs are one-hot classes (class_names[k] is slot k); columns: the
    1-based source columns of the inputs and of the outputs (or the label)."""
    inputs = list(input_names) if input_names is not None else [None] * n_in
    in_columns = list(columns[0]) if columns else list(range(1, n_in + 1))
    dataset = {"nIn": n_in, "nOut": n_out, "nRecs": n_recs, "tag": tag, "inputType": input_type}
    lines = [f'  "format": {json.dumps(FORMAT)}', f'  "version": {VERSION}',
             f'  "dataset": {json.dumps(dataset)}', f'  "inputs": {_entries(in_columns, inputs)}']
    if class_names is not None:
        label_column = columns[1][0] if columns and columns[1] else 1
        entry = {"column": label_column, "name": label, "classes": list(class_names)}
        lines.append(f'  "label": {json.dumps(entry, ensure_ascii=False)}')
    else:
        outputs = list(output_names) if output_names is not None else [None] * n_out
        out_columns = list(columns[1]) if columns else list(range(1, n_out + 1))
        lines.append(f'  "outputs": {_entries(out_columns, outputs)}')
    return "{\n" + ",\n".join(lines) + "\n}\n"


def _entries(columns: Sequence[int], names: Sequence[Optional[str]]) -> str:
    items = [json.dumps({"column": c, "name": n}, ensure_ascii=False) for c, n in zip(columns, names)]
    return "[\n    " + ",\n    ".join(items) + "\n  ]" if items else "[]"


def write_beside(path: bytes, content: str) -> bytes:
    """Write content under a temporary name beside path and return that
    name; the caller renames it to path (or removes it)."""
    folder, name = os.path.split(path)
    temp = os.path.join(folder, b".%s.%d.%s.tmp" % (name, os.getpid(), secrets.token_hex(4).encode()))
    with open(temp, "wb") as f:
        f.write(content.encode("utf-8"))
    return temp


def check_names(value: Any, n: int, what: str) -> Optional[Tuple[Optional[str], ...]]:
    """A sequence of n names (str or None) given by a caller, as a tuple."""
    if value is None:
        return None
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{what} must be a sequence of {n} names, not a single {type(value).__name__}")
    try:
        names = list(value)
    except TypeError:
        raise TypeError(f"{what} must be a sequence of {n} names, not {type(value).__name__}") from None
    if len(names) != n:
        raise ValueError(f"{what} must hold {n} names (one per column), not {len(names)}")
    for name in names:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"{what} must be str (or None), not {type(name).__name__}")
    return tuple(names)
