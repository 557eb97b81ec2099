// What the findings of a file and of a set share: small read-only copies
// and the Classes object.
#ifndef QORV_DTIO_PYTHON_FINDINGS_H
#define QORV_DTIO_PYTHON_FINDINGS_H

#include "common.h"

namespace qorv_py {

// A read-only copy of rows x cols 4-byte elements (cols < 0: one
// dimension); zeros when data is null.
py::object readOnlyCopy(int typenum, const void *data, Py_ssize_t rows, Py_ssize_t cols = -1);

// qorv_dtio.Classes: patterns (n_classes x n_out float32) and counts.
struct Classes {
  py::object patterns, counts;
};

// The FindingsFlags namedtuple of the four flags.
py::object makeFlags(bool classes, bool probs, bool onehot, bool stats);

}  // namespace qorv_py

#endif
