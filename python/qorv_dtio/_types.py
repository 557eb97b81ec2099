"""Type aliases of the public signatures (for type checkers; the package
checks every argument at run time)."""

import os
from typing import Any, Callable, Union

import numpy.typing as npt

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
ArrayArg = npt.ArrayLike
DTypeArg = npt.DTypeLike
# A list membership: an index 0-2, a list name, a tuple/set of those; one
# for every record or a sequence of one per record.
ListsArg = Any
FlagsArg = Union[int, npt.ArrayLike]
# False, True, or a callable(done, total)
ProgressArg = Union[bool, Callable[[int, int], Any]]
