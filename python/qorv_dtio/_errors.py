"""The exceptions of qorv_dtio: one class per library status code."""


class DioError(Exception):
    """A library call failed.  ``code`` is the library's status code,
    ``name`` its name (``"DIO_ERR_READ"``), ``text`` the library's meaning and
    ``context`` what was being done."""

    def __init__(self, code, name, text, context=""):
        self.code = code
        self.name = name
        self.text = text
        self.context = context
        message = f"{name} ({code}): {text}"
        if context:
            message = f"{context}: {message}"
        super().__init__(message)

    def __reduce__(self):  # picklable, so that worker processes can pass it on
        return (type(self), (self.code, self.name, self.text, self.context))


class ArgumentError(DioError):
    """DIO_ERR_ARG (-1): a bad argument or state reached the library."""


class OutOfMemoryError(DioError, MemoryError):
    """DIO_ERR_NOMEM (-3)."""


class NotSetUpError(DioError):
    """DIO_ERR_NODATA (-130): not set up, or no record in lists 0 and 1."""


class ReadError(DioError, OSError):
    """DIO_ERR_READ (-131): a read failed, or the file does not hold what its header says."""


class WriteError(DioError, OSError):
    """DIO_ERR_WRITE (-132): a write or a close failed."""


class OpenError(DioError, OSError):
    """DIO_ERR_OPEN (-133): the file could not be opened."""


class EndOfListError(DioError):
    """DIO_ERR_END (-136)."""


class ZeroFrequencyError(DioError):
    """DIO_ERR_ZEROFREQ (-167): an output slot's mean is below 1e-6."""


_BY_CODE = {
    -1: ArgumentError,
    -3: OutOfMemoryError,
    -130: NotSetUpError,
    -131: ReadError,
    -132: WriteError,
    -133: OpenError,
    -136: EndOfListError,
    -167: ZeroFrequencyError,
}


def error_for(code, name, text, context=""):
    """The exception for a status code (DioError itself for the others)."""
    return _BY_CODE.get(code, DioError)(code, name, text, context)


class ClosedError(ValueError):
    """An operation on a closed dataset or writer."""


class ImportFailed(ValueError):
    """``from_csv`` refused its input: ``where`` ("FILE:LINE" or "FILE") and
    ``what``, the same words ``dtio import`` prints."""

    def __init__(self, where, what):
        self.where = where
        self.what = what
        super().__init__(f"{where}: {what}" if where else what)

    def __reduce__(self):
        return (type(self), (self.where, self.what))
