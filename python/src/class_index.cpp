#include "class_index.h"

#include "arrays.h"
#include "shared/rules.h"

namespace qorv_py {

ClassMatcher::ClassMatcher(py::handle patterns) {
  auto p = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(patterns);
  if (!p || p.ndim() != 2) throw py::value_error("class patterns must be a 2-D float32 array");
  const Py_ssize_t n = p.shape(0);
  width_ = static_cast<int>(p.shape(1));
  patterns_.assign(p.data(), p.data() + n * width_);
  argMax_.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n && width_ > 0; ++i)
    argMax_[static_cast<size_t>(i)] = dtio::rules::largestElement(patterns_.data() + i * width_, width_);
}

void ClassMatcher::classify(const char *rows, Py_ssize_t rowBytes, Py_ssize_t n, int64_t *out) const {
  const size_t classes = argMax_.size();
  for (Py_ssize_t r = 0; r < n; ++r) {
    const float *x = reinterpret_cast<const float *>(rows + r * rowBytes);
    int64_t found = -1;
    for (size_t i = 0; i < classes && width_ > 0; ++i) {
      if (dtio::rules::samePattern(patterns_.data() + i * static_cast<size_t>(width_), argMax_[i], x, width_)) {
        found = static_cast<int64_t>(i);
        break;
      }
    }
    out[r] = found;
  }
}

py::object classesOf(const ClassMatcher &m, py::handle outputs) {
  py::array a = py::reinterpret_borrow<py::array>(outputs);
  if (!py::isinstance<py::array_t<float>>(outputs) || a.ndim() != 2 || a.shape(1) != m.width() ||
      a.strides(1) != 4)
    throw py::value_error("class_index: outputs must be a float32 array of rows of " + std::to_string(m.width()) +
                          " floats");
  const Py_ssize_t n = a.shape(0);
  py::object out = freshArray(py::detail::npy_api::NPY_LONGLONG_, n);
  m.classify(static_cast<const char *>(a.data()), a.strides(0), n, static_cast<int64_t *>(arrayData(out)));
  return out;
}

void bindClassIndex(py::module_ &m) {
  m.def("class_index", [](py::object outputs, py::object patterns) {
    return classesOf(ClassMatcher(patterns), outputs);
  }, py::arg("outputs"), py::arg("patterns"),
        "class_index(outputs, patterns)\n--\n\nThe class index (int64; -1 for none) of each row of outputs among "
        "the class patterns, by the class table's own match.");
}

}  // namespace qorv_py
