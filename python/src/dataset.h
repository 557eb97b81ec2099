// The reading side's shared pieces: the Dataset object and the argument
// conversions its methods (spread over several files) use.
#ifndef QORV_DTIO_PYTHON_DATASET_H
#define QORV_DTIO_PYTHON_DATASET_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "generation.h"

namespace qorv_py {

class Dataset {
 public:
  // given: the path as the caller gave it (os.fspath); raw: its bytes for
  // the library; shown: as text for messages.
  Dataset(py::object given, std::string raw, std::string shown, InputType inputType);

  // The current generation; ClosedError after close().  The reference is
  // to this object's own pointer, which close() or setup() drops: a caller
  // that then runs Python code or releases the GIL must copy it.
  const GenerationPtr &generation() const;
  // The same, and NotSetUpError when it is not set up.
  const GenerationPtr &setUpGeneration(const char *what) const;

  const std::string &path() const { return path_; }
  const std::string &raw() const { return raw_; }  // the path's bytes, as the library opens it
  const py::object &given() const { return given_; }
  InputType inputType() const { return inputType_; }
  const DIOHdr &header() const { return hdr_; }
  bool closed() const { return gen_ == nullptr; }
  void close();

  py::object setup(const std::string &mode, py::object inputs, py::object seed, bool shared);
  py::object findings() const { return findings_; }

 private:
  py::object given_;
  std::string raw_, path_;
  InputType inputType_;
  DIOHdr hdr_;
  GenerationPtr gen_;
  py::object findings_ = py::none();
};

// Conversions of Python arguments: TypeError for a value that is not an
// integer, ValueError outside [lo, hi].
int64_t toInt(py::handle value, const char *name, int64_t lo, int64_t hi);
uint64_t toSeed(py::handle value, const char *name);
int toList(py::handle value);
// Record IDs (any shape) as a C-ordered int64 array; TypeError unless integers.
py::array_t<int64_t> toIds(py::handle ids, const char *what);

// What opening and set-up take from Python, shared with the sets
// (set_dataset.cpp).  pathOf: (bytes for the library, text for messages) of
// a str, bytes or PathLike path.  toSelection: the selection mask of inputs
// (indices or a boolean mask) and its count.
std::pair<std::string, std::string> pathOf(py::handle path);
InputType toInputType(py::handle dtype);
const char *dtypeName(InputType t);
std::vector<uint32_t> toSelection(py::handle inputs, int32_t nIn, int *count);
Mode toMode(const std::string &mode);
const char *modeName(Mode m);  // null for Mode::None
// Raises qorv_dtio.ClosedError(message).
[[noreturn]] void raiseClosed(const std::string &message);

// Record(flags, inputs, outputs) of a record's words (flag word, nIn
// inputs, nOut outputs), copied.
py::object makeRecord(const uint32_t *words, int32_t nIn, int32_t nOut, InputType inputType);

// The findings of a generation that was just set up (findings.cpp).
py::object makeFindings(const GenerationPtr &gen);

}  // namespace qorv_py

#endif
