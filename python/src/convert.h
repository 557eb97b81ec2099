// Conversions of Python arguments shared by the binding files: integers,
// seeds, list numbers, record IDs, paths, input types, input selections,
// set-up modes; TypeError for a value of the wrong type, ValueError for one
// out of range.
#ifndef QORV_DTIO_PYTHON_CONVERT_H
#define QORV_DTIO_PYTHON_CONVERT_H

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "generation.h"

namespace qorv_py {

// TypeError for a value that is not an integer (a bool is one), ValueError
// outside [lo, hi].
int64_t toInt(py::handle value, const char *name, int64_t lo, int64_t hi);
uint64_t toSeed(py::handle value, const char *name);
int toList(py::handle value);
// Record IDs (any shape) as a C-ordered int64 array; TypeError unless integers.
py::array_t<int64_t> toIds(py::handle ids, const char *what);

// (bytes for the library, text for messages) of a str, bytes or PathLike path.
std::pair<std::string, std::string> pathOf(py::handle path);
InputType toInputType(py::handle dtype);
const char *dtypeName(InputType t);
// The selection mask of inputs (indices or a boolean mask) and its count.
std::vector<uint32_t> toSelection(py::handle inputs, int32_t nIn, int *count);
Mode toMode(const std::string &mode);
const char *modeName(Mode m);  // null for Mode::None

// Raises qorv_dtio.ClosedError(message).
[[noreturn]] void raiseClosed(const std::string &message);

}  // namespace qorv_py

#endif
