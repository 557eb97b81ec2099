"""Arrays and list memberships in the exact form the compiled writer takes:
input words uint32[N, n_in], outputs float32[N, n_out], flag words
uint32[N]."""

import operator
from typing import Any, Dict

import numpy as np

# The words of `dtio import`'s list column, and the list indices they name.
LIST_NAMES = {
    "train": 0, "training": 0,
    "validate": 1, "validation": 1, "valid": 1, "val": 1,
    "test": 2, "testing": 2,
}
# Flag bits the library stores: the three list bits and 0x10, 0x20, 0x40,
# 0x100 for the caller.  Others would be dropped without a word.
STORED_BITS = 0x177
_BITS_BY_NAME = {name: 1 << k for name, k in LIST_NAMES.items()}
_INT32 = np.iinfo(np.int32)
_UINT32_MAX = 0xFFFFFFFF
_EXACT_FLOAT32_INT = 1 << 24  # every integer up to this has a float32


def _array(x, what):
    a = np.asarray(x)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"{what} must be numbers, not {a.dtype} values")
    if not a.dtype.isnative:  # the same values (and words) in this machine's order
        a = a.astype(a.dtype.newbyteorder("="))
    return a


def _to_float32(a, what):
    """float32 values of a float, integer or bool array; ValueError for a
    value that has none (a finite value past the float32 range, an integer
    that float32 cannot hold exactly)."""
    if a.dtype == np.float32:
        return a
    if a.dtype.kind == "f":
        with np.errstate(over="ignore"):
            b = a.astype(np.float32)
        if np.any(np.isinf(b) & ~np.isinf(a)):
            raise ValueError(f"{what} holds a value beyond the float32 range")
        return b
    if a.dtype.kind in "iu" and a.size:
        big = a[(a > _EXACT_FLOAT32_INT) | (a < -_EXACT_FLOAT32_INT)]
        for v in big.tolist():  # few, if any
            if int(np.float32(v)) != v:
                raise ValueError(f"{what} holds {v}, which float32 cannot hold exactly")
    return a.astype(np.float32)


def _input_words(a, what):
    """Input words: float32, int32 and uint32 taken bit for bit, other
    floats as float32, other integers as int32."""
    if a.dtype in (np.float32, np.int32, np.uint32):
        return a
    if a.dtype.kind == "b":
        raise TypeError(f"{what}: convert booleans to float32 or int32 first (which one is stored matters)")
    if a.dtype.kind == "f":
        return _to_float32(a, what)
    if a.size and (a.min() < _INT32.min or a.max() > _INT32.max):
        raise ValueError(f"{what} holds an integer outside the int32 range")
    return a.astype(np.int32)


def stored_input_type(dtype):
    """The word type inputs of this dtype are stored as (_input_words):
    "float32", "int32" or "uint32"."""
    dtype = np.dtype(dtype)
    if dtype in (np.float32, np.int32, np.uint32):
        return dtype.name
    return "float32" if dtype.kind == "f" else "int32"


def class_list(n_classes, class_names, what="labels"):
    """(n, names or None) from n_classes= and class_names=, checked: at
    least 2 classes, distinct names."""
    if class_names is not None:
        if isinstance(class_names, (str, bytes)):
            raise TypeError("class_names must be a sequence of names, not a single str")
        names = tuple(class_names)
        if not all(isinstance(c, str) for c in names):
            raise TypeError("class_names must be str")
        if len(set(names)) != len(names):
            raise ValueError(f"class_names holds a name twice: {list(names)}")
        if n_classes is not None and _count_of(n_classes, "n_classes") != len(names):
            raise ValueError(f"n_classes={n_classes} but class_names holds {len(names)} names")
        n = len(names)
    elif n_classes is not None:
        n, names = _count_of(n_classes, "n_classes"), None
    else:
        raise TypeError(f"{what} needs n_classes= or class_names= (the classes, so that a class missing "
                        "from the records still has its output)")
    if n < 2:
        raise ValueError(f"{what}: a classification needs at least 2 classes, not {n}")
    return n, names


def _count_of(value, what):
    if isinstance(value, (bool, np.bool_)) or not _is_integer(value):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    return operator.index(value)


def one_hot(labels, n, names, what="labels"):
    """float32[N, n] one-hot codes of class labels: integers 0..n-1, or (with
    names) the names themselves; ValueError naming the first that is none."""
    a = np.asarray(labels)
    if a.ndim != 1:
        a = a.reshape(-1) if a.ndim == 2 and a.shape[1:] == (1,) else a
        if a.ndim != 1:
            raise ValueError(f"{what} must be 1-D (one label per record), not {a.ndim}-D")
    if a.dtype.kind in "iu":
        index = a.astype(np.int64)
        bad = np.flatnonzero((index < 0) | (index >= n))
        if bad.size:
            raise ValueError(f"{what} holds {int(index[bad[0]])} (record {int(bad[0])}), not a class 0 to {n - 1}")
    elif a.dtype.kind in "USO" and names is not None:
        table = {name: k for k, name in enumerate(names)}
        values = a.tolist()
        index = np.fromiter((table.get(v, -1) if isinstance(v, str) else -1 for v in values), np.int64, len(values))
        bad = np.flatnonzero(index < 0)
        if bad.size:
            raise ValueError(f"{what} holds {values[int(bad[0])]!r} (record {int(bad[0])}), which class_names "
                             "does not name")
    elif a.dtype.kind == "b":
        raise TypeError(f"{what} must be integers (or names with class_names=), not booleans")
    else:
        raise TypeError(f"{what} must be integers 0 to n_classes - 1 (or names with class_names=), "
                        f"not {a.dtype} values")
    return np.eye(n, dtype=np.float32)[index]


def _rows(a, width, what, one_dim_is_one_record):
    if a.ndim == 1:
        a = a.reshape(1, -1) if one_dim_is_one_record else a.reshape(-1, 1)
    if a.ndim != 2:
        raise ValueError(f"{what} must be 2-D (records x values), not {a.ndim}-D")
    if width is not None and a.shape[1] != width:
        raise ValueError(f"{what} must have {width} columns, not {a.shape[1]}")
    return a


def check_finite(a, what, allow, names=None, where=""):
    """ValueError naming the first NaN or infinity of the float array a
    (records x columns) unless allow: a NaN output spoils the set-up's
    statistics and weights, and a loss, without a word."""
    if allow or a.dtype.kind != "f" or a.size == 0 or np.isfinite(a).all():
        return
    r, c = (int(k[0]) for k in np.nonzero(~np.isfinite(a)))
    column = f"column {c}" + (f" ({names[c]!r})" if isinstance(names, (list, tuple)) and c < len(names) and names[c] else "")
    option = "allow_nonfinite_outputs=True" if what == "outputs" else "allow_nonfinite_inputs=True"
    raise ValueError(f"{where}{what} hold {a[r, c]} at record {r}, {column}; pass {option} to store "
                     f"non-finite {what}")


def record_arrays(inputs, outputs, n_in, n_out, one_dim_is_one_record=True, allow_nonfinite_outputs=False,
                  allow_nonfinite_inputs=True, names=(None, None), where=""):
    """(uint32[N, n_in], float32[N, n_out]), C-contiguous.  n_in/n_out None:
    taken from the arrays.  NaN and infinite outputs are refused unless
    allowed; inputs (missing values) only when asked.  names: the input and
    output column names an error names; where: what it is about."""
    x = _rows(_array(inputs, "inputs"), n_in, "inputs", one_dim_is_one_record)
    y = _rows(_array(outputs, "outputs"), n_out, "outputs", one_dim_is_one_record)
    if x.shape[0] != y.shape[0]:
        raise ValueError(f"inputs hold {x.shape[0]} records and outputs {y.shape[0]}")
    x = np.ascontiguousarray(_input_words(x, "inputs"))
    check_finite(x, "inputs", allow_nonfinite_inputs, names[0], where)
    y = np.ascontiguousarray(_to_float32(y, "outputs"))
    check_finite(y, "outputs", allow_nonfinite_outputs, names[1], where)
    return x.view(np.uint32), y


def _is_integer(x):
    if isinstance(x, (bool, np.bool_)):
        return False
    try:
        operator.index(x)
    except TypeError:
        return False
    return True


def _entry_bits(entry, inner=False):
    """The flag bits of one membership entry: a list index, a name, or (not
    nested) a tuple/set/list of those."""
    if isinstance(entry, str):
        bits = _BITS_BY_NAME.get(entry.strip().lower())
        if bits is None:
            raise ValueError(f"{entry!r} names no list (train, validate or test, or an index 0-2)")
        return bits
    if _is_integer(entry):
        k = operator.index(entry)
        if not 0 <= k <= 2:
            raise ValueError(f"list index {k} is not 0, 1 or 2")
        return 1 << k
    if not inner and isinstance(entry, (tuple, set, frozenset, list)):
        bits = 0
        for member in entry:
            bits |= _entry_bits(member, inner=True)
        return bits
    raise TypeError(f"a list membership is an index 0-2, a list name or a tuple of those, "
                    f"not {type(entry).__name__}")


def _is_one_entry(lists):
    return isinstance(lists, (str, tuple, set, frozenset)) or _is_integer(lists) or (
        isinstance(lists, np.ndarray) and lists.ndim == 0)


def _vectorised(a, n):
    """Flag words of a 1-D integer or string array of entries, or None."""
    if a.dtype.kind in "iu":
        if a.size and (a.min() < 0 or a.max() > 2):
            raise ValueError("list indices must be 0, 1 or 2")
        return np.left_shift(np.uint32(1), a.astype(np.uint32))
    if a.dtype.kind in "U":
        names, where = np.unique(a, return_inverse=True)
        table = np.array([_entry_bits(str(s)) for s in names], dtype=np.uint32)
        return table[where]
    return None


def _check_flag_words(a, what):
    if a.dtype.kind not in "iu":
        raise TypeError(f"{what} must be integers (flag words), not {a.dtype}")
    if a.size and (a.min() < 0 or a.max() > _UINT32_MAX):
        raise ValueError(f"{what} must be flag words 0 to 2^32 - 1")
    a = a.astype(np.uint32)
    stray = np.bitwise_or.reduce(a & ~np.uint32(STORED_BITS)) if a.size else 0
    if stray:
        raise ValueError(f"{what}: bits {int(stray):#x} are not stored (bits 0x8, 0x80 and 0x200 up)")
    return a


def flag_words(n, lists=None, flags=None, default=1):
    """uint32[n] flag words from either flags= (one int or n) or lists= (one
    entry for all, or n entries); neither gives `default` (list 0)."""
    if lists is not None and flags is not None:
        raise TypeError("give lists= or flags=, not both")
    if flags is not None:
        if isinstance(flags, (bool, np.bool_)):
            raise TypeError("flags must be integers (flag words), not bool")
        a = _check_flag_words(np.asarray(flags), "flags")
        if a.ndim == 0:
            return np.full(n, a, dtype=np.uint32)
        if a.shape != (n,):
            raise ValueError(f"flags must be one int or {n} ints, not an array of shape {a.shape}")
        return np.ascontiguousarray(a)
    if lists is None:
        if default is None:
            raise TypeError("give lists= or flags=")
        return np.full(n, default, dtype=np.uint32)
    if _is_one_entry(lists):
        return np.full(n, _entry_bits(lists.item() if isinstance(lists, np.ndarray) else lists),
                       dtype=np.uint32)
    entries: Any
    if isinstance(lists, np.ndarray):
        if lists.ndim != 1:
            raise ValueError(f"lists must hold one entry per record (1-D), not shape {lists.shape}")
        entries = lists
    else:
        try:
            entries = list(lists)
        except TypeError:
            raise TypeError(f"lists must be an entry or a sequence of entries, "
                            f"not {type(lists).__name__}") from None
    if len(entries) != n:
        raise ValueError(f"lists must hold one entry for every record or {n} entries, not {len(entries)}")
    if isinstance(entries, np.ndarray):
        words = _vectorised(entries, n)
        if words is not None:
            return words
        entries = entries.tolist()
    words = np.empty(n, dtype=np.uint32)
    seen: Dict[Any, int] = {}
    for i, e in enumerate(entries):
        key = (type(e), e) if isinstance(e, (str, int)) else None
        bits = seen.get(key) if key is not None else None
        if bits is None:
            bits = _entry_bits(e)
            if key is not None:
                seen[key] = bits
        words[i] = bits
    return words
