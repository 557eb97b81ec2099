"""The exceptions of qorv_dtio: one class per library status code.

A failure whose cause the system told (an open, a write, a close) carries
the system's ``errno``, ``strerror`` and ``filename`` as an ``OSError``
does; a failed open is then also the ``OSError`` subclass of that errno
(``FileNotFoundError``, ``PermissionError``, ...)."""

import errno as _errno
import os
from typing import Any, Dict, Optional, Tuple, Type


class DioError(Exception):
    """A library call failed.  ``code`` is the library's status code,
    ``name`` its name (``"DIO_ERR_READ"``), ``text`` the library's meaning and
    ``context`` what was being done.  The message is
    ``"CONTEXT: NAME (CODE): TEXT"``, followed by ``": REASON"`` when the
    system gave a reason (``errno``, ``strerror``, ``filename`` then hold it;
    see the ``OSError`` subclasses below)."""

    code: int
    name: str
    text: str
    context: str

    def __init__(self, code: int, name: str, text: str, context: str = "",
                 errno: Optional[int] = None, filename: Optional[str] = None) -> None:
        self.code = code
        self.name = name
        self.text = text
        self.context = context
        message = f"{name} ({code}): {text}"
        if context:
            message = f"{context}: {message}"
        reason = os.strerror(errno) if errno else None
        if reason and not context.endswith(": " + reason):  # said once, where the library said it
            message = f"{message}: {reason}"
        super().__init__(message)
        if isinstance(self, OSError):
            # OSError's own fields, set after its __init__ so that the
            # message stays ours (str() below).
            setattr(self, "errno", errno if errno else None)
            setattr(self, "strerror", reason)
            setattr(self, "filename", filename)

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> Tuple[Any, ...]:
        # Picklable, so that worker processes can pass it on; the state keeps
        # notes added on the way (add_note).
        errno = getattr(self, "errno", None) if isinstance(self, OSError) else None
        filename = getattr(self, "filename", None) if isinstance(self, OSError) else None
        return (type(self), (self.code, self.name, self.text, self.context, errno, filename), self.__dict__)


class ArgumentError(DioError):
    """DIO_ERR_ARG (-1): a bad argument or state reached the library."""


class OutOfMemoryError(DioError, MemoryError):
    """DIO_ERR_NOMEM (-3)."""


class NotSetUpError(DioError):
    """DIO_ERR_NODATA (-130): not set up, or no record in lists 0 and 1."""


class ReadError(DioError, OSError):
    """DIO_ERR_READ (-131): a read failed, or the file does not hold what its
    header says (a file that is not a dataset says so in the message)."""


class WriteError(DioError, OSError):
    """DIO_ERR_WRITE (-132): a write or a close failed; ``errno`` and
    ``strerror`` give the system's reason when it gave one ("No space left on
    device")."""


class OpenError(DioError, OSError):
    """DIO_ERR_OPEN (-133): the file could not be opened.  With the system's
    reason, ``errno``, ``strerror`` and ``filename`` are set, and the
    exception is also the matching OSError subclass: FileNotFoundOpenError,
    PermissionOpenError, IsADirectoryOpenError, NotADirectoryOpenError."""


class FileNotFoundOpenError(OpenError, FileNotFoundError):
    """An OpenError for a path that does not exist (ENOENT)."""


class PermissionOpenError(OpenError, PermissionError):
    """An OpenError for a path this process may not open (EACCES, EPERM)."""


class IsADirectoryOpenError(OpenError, IsADirectoryError):
    """An OpenError for a folder where a file was needed (EISDIR)."""


class NotADirectoryOpenError(OpenError, NotADirectoryError):
    """An OpenError for a path through something that is not a folder (ENOTDIR)."""


class EndOfListError(DioError):
    """DIO_ERR_END (-136)."""


class ZeroFrequencyError(DioError):
    """DIO_ERR_ZEROFREQ (-167): an output slot's mean is below 1e-6."""


_BY_CODE: Dict[int, Type[DioError]] = {
    -1: ArgumentError,
    -3: OutOfMemoryError,
    -130: NotSetUpError,
    -131: ReadError,
    -132: WriteError,
    -133: OpenError,
    -136: EndOfListError,
    -167: ZeroFrequencyError,
}

_OPEN_BY_ERRNO: Dict[int, Type[OpenError]] = {
    _errno.ENOENT: FileNotFoundOpenError,
    _errno.EACCES: PermissionOpenError,
    _errno.EPERM: PermissionOpenError,
    _errno.EISDIR: IsADirectoryOpenError,
    _errno.ENOTDIR: NotADirectoryOpenError,
}


def error_for(code: int, name: str, text: str, context: str = "", errno: Optional[int] = None,
              filename: Optional[str] = None) -> DioError:
    """The exception for a status code (DioError itself for the others), with
    the system's errno when it told one (0 or None: it did not)."""
    cls = _BY_CODE.get(code, DioError)
    if cls is OpenError and errno:
        cls = _OPEN_BY_ERRNO.get(errno, OpenError)
    if not issubclass(cls, OSError):
        errno = filename = None
    return cls(code, name, text, context, errno or None, filename)


def open_error(context: str, errno: int, filename: str) -> DioError:
    """The OpenError of a path the package refused itself (as the library
    would), for the system's reason errno."""
    return error_for(-133, "DIO_ERR_OPEN", "the file could not be opened", context, errno, filename)


class ClosedError(ValueError):
    """An operation on a closed dataset or writer."""


class ImportFailed(ValueError):
    """``from_csv`` refused its input: ``where`` ("FILE:LINE" or "FILE") and
    ``what``, the same words ``dtio import`` prints."""

    where: str
    what: str
    notes: Tuple[str, ...]  # the notes made before the failure

    def __init__(self, where: str, what: str) -> None:
        self.where = where
        self.what = what
        self.notes = ()
        super().__init__(f"{where}: {what}" if where else what)

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.where, self.what), self.__dict__)
