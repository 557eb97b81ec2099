// Opening a dataset file for reading with the reason of a failure: the
// system's errno where the open itself failed, and what the file is where it
// opened but holds no dataset ("not a dataset file: ...").  Shared by every
// binding that opens a file (Dataset, to_numpy, peek_header).
#ifndef QORV_DTIO_PYTHON_FILE_OPEN_H
#define QORV_DTIO_PYTHON_FILE_OPEN_H

#include <cstdint>
#include <string>

#include "common.h"
#include "dtio/dtio.h"

namespace qorv_py {

// Why openForReading failed: the library's code (DIO_ERR_OPEN, DIO_ERR_READ
// for a file shorter than a header, DIO_ERR_NOMEM) and the system's errno
// for a failed open (0 when it told none).
struct OpenFailure {
  int32_t code = DIO_ERR_OPEN;
  int err = 0;
  std::string what;  // what the path is, when it is not a regular file
};

// mhDIOOpen, and on failure why (call it without the GIL).  The library's
// open returns as soon as the system refuses, so errno read right after it
// is the system's reason.  What is not a regular file is refused before
// the open (a FIFO would wait for a writer).
MH openForReading(const std::string &raw, OpenFailure *why);

// Raises the exception for a failed openForReading of raw ("opening SHOWN").
[[noreturn]] void raiseOpenFailure(const std::string &raw, const std::string &shown, const OpenFailure &why);

// Why a header holds no dataset the library can read, or "" when it does:
// "not a dataset file (...)" for a wrong magic word, otherwise what of the
// shape is wrong.  Checked before anything is allocated from the header.
std::string headerProblem(const DIOHdr &h);

// The file's size in bytes, or -1.
int64_t fileSize(const std::string &raw);

// Raises ReadError for a set-up or read of raw that failed with DIO_ERR_READ
// (or another code), saying why when the file shows it: not a dataset, or
// shorter than its header's records.
[[noreturn]] void raiseReadFailure(int32_t code, const std::string &doing, const std::string &raw,
                                   const DIOHdr &h);

}  // namespace qorv_py

#endif
