// The reading side of one dataset file: the Dataset object (dataset.cpp),
// its views, findings (findings.cpp) and batches (batches.cpp).
#ifndef QORV_DTIO_PYTHON_DATASET_H
#define QORV_DTIO_PYTHON_DATASET_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "convert.h"
#include "generation.h"
#include "readable.h"

namespace qorv_py {

class Dataset {
 public:
  using Row = int32_t;  // record IDs of a file

  // given: the path as given (os.fspath); raw: its bytes for the library;
  // shown: as text for messages.  dtype: input_dtype (None: the names
  // file's, else float32).
  Dataset(py::object given, std::string raw, std::string shown, py::handle dtype);

  // The current generation; ClosedError after close().  The reference is
  // to this object's own pointer, which close() or setup() drops: a caller
  // that then runs Python code or releases the GIL must copy it.
  const GenerationPtr &generation() const;
  // The same, and NotSetUpError when it is not set up.
  const GenerationPtr &setUpGeneration(const char *what) const;

  const OpenedPath &opened() const { return opened_; }
  const std::string &path() const { return opened_.shown; }
  const std::string &raw() const { return opened_.raw; }  // the path's bytes, as the library opens it
  const py::object &given() const { return opened_.given; }
  InputType inputType() const { return opened_.inputType; }
  const DIOHdr &header() const { return hdr_; }
  int32_t nIn() const { return hdr_.nIn; }
  int32_t nOut() const { return hdr_.nOut; }
  int64_t records() const { return hdr_.nRecs; }
  bool closed() const { return gen_ == nullptr; }
  void close();

  py::object setup(const std::string &mode, py::object inputs, py::object seed, bool shared);
  py::object findings() const { return findings_; }
  py::object readRecord(int64_t index) const;
  py::tuple reduce() const;
  std::string reprExtra() const { return ""; }

 private:
  OpenedPath opened_;
  DIOHdr hdr_;
  GenerationPtr gen_;
  py::object findings_ = py::none();
};

// Record(flags, inputs, outputs) of a record's words (flag word, nIn
// inputs, nOut outputs), copied.
py::object makeRecord(const uint32_t *words, int32_t nIn, int32_t nOut, InputType inputType);

// A file's epoch order (window: 0, the full shuffle; a file has no shards
// to order).
std::shared_ptr<const std::vector<int32_t>> epochOrderOf(const GenerationPtr &gen, int k, uint64_t seed,
                                                         uint64_t epoch, bool shuffle, int64_t window);

// The findings of a generation that was just set up (findings.cpp).
py::object makeFindings(const GenerationPtr &gen);

}  // namespace qorv_py

#endif
