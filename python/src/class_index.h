// Class indices of output vectors by the classes set-up found: the class
// table's own lookup (the first class whose pattern matches within 1e-6 at
// its largest element and in squared distance, -1 for none), on any
// gathered outputs, so that batches and worker processes give a record's
// class without a library call per record.
#ifndef QORV_DTIO_PYTHON_CLASS_INDEX_H
#define QORV_DTIO_PYTHON_CLASS_INDEX_H

#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

#include "common.h"

namespace qorv_py {

class ClassMatcher {
 public:
  ClassMatcher() = default;
  // patterns: n_classes x n_out float32 (Classes.patterns).
  explicit ClassMatcher(py::handle patterns);
  bool empty() const { return width_ == 0; }
  int width() const { return width_; }
  // The class of each of n rows of width floats, rowBytes apart, into out.
  void classify(const char *rows, Py_ssize_t rowBytes, Py_ssize_t n, int64_t *out) const;

 private:
  int width_ = 0;
  std::vector<float> patterns_;
  std::vector<int32_t> argMax_;
};

// A fresh int64 array of the classes of a 2-D float32 outputs array.
py::object classesOf(const ClassMatcher &m, py::handle outputs);

void bindClassIndex(py::module_ &m);

}  // namespace qorv_py

#endif
