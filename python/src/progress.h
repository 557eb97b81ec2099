// Loops over many records that run without the GIL (writing, reading a
// whole file) stop between chunks of about 4 MiB to run the interpreter's
// signal handlers (Ctrl-C) and the caller's progress callback.
#ifndef QORV_DTIO_PYTHON_PROGRESS_H
#define QORV_DTIO_PYTHON_PROGRESS_H

#include <cstdint>

#include "common.h"

namespace qorv_py {

class ChunkProgress {
 public:
  // callback: None, or called as callback(done, total) with the records
  // done so far and the records of the whole loop.
  ChunkProgress(py::object callback, int64_t recordBytes);
  ChunkProgress(const ChunkProgress &) = delete;
  ChunkProgress &operator=(const ChunkProgress &) = delete;
  ~ChunkProgress();

  // After record done - 1 of n (the GIL released): at the end of each
  // chunk and of the loop, takes the GIL, runs the signal handlers and the
  // callback.  false when either raised: the exception is then pending on
  // this thread, to be raised (throw py::error_already_set()) once the GIL
  // is held again.
  bool after(int64_t done, int64_t n) {
    if (done % chunk_ != 0 && done != n) return true;
    return report(done, n);
  }

 private:
  bool report(int64_t done, int64_t n);
  py::object callback_;
  int64_t chunk_;
};

}  // namespace qorv_py

#endif
