// What the findings of a file and of a set share: small read-only copies
// and the Classes object.
#ifndef QORV_DTIO_PYTHON_FINDINGS_H
#define QORV_DTIO_PYTHON_FINDINGS_H

#include <pybind11/numpy.h>

#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "dataset.h"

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

// What Findings and SetFindings hold, copied out at set-up.
struct FindingsFields {
  std::string path;
  py::object flags, means, weights, mins, maxs, listLengths, classes;
  int nCls = 0;
};

// class_of over any IDs: an int gives an int, anything else an int32 array
// of its shape; one(id) is the class of one ID (-1 for none), called with
// the lock m held (and the GIL released for an array).
template <typename One>
py::object classOfIds(py::handle ids, std::mutex &m, One one) {
  if (PyIndex_Check(ids.ptr()) && !py::isinstance<py::array>(ids)) {
    int overflow = 0;
    py::object v = py::reinterpret_steal<py::object>(PyNumber_Index(ids.ptr()));
    if (!v) throw py::error_already_set();
    const long long id = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    Locked held(m);
    return py::int_(overflow ? -1 : one(id));
  }
  auto idx = toIds(ids, "class_of");
  py::array_t<int32_t> out(std::vector<py::ssize_t>(idx.shape(), idx.shape() + idx.ndim()));
  const int64_t *in = idx.data();
  int32_t *res = out.mutable_data();
  const py::ssize_t n = idx.size();
  Locked held(m);
  py::gil_scoped_release released;
  for (py::ssize_t i = 0; i < n; ++i) res[i] = one(in[i]);
  return std::move(out);
}

std::string findingsRepr(const char *type, const FindingsFields &f);

// The read-only attributes of FindingsFields and __repr__ on cls.
template <typename F>
void defFindingsFields(py::class_<F> &cls, const char *type) {
  cls.def_property_readonly("flags", [](const F &f) { return f.flags; })
      .def_property_readonly("n_cls", [](const F &f) { return f.nCls; })
      .def_property_readonly("means", [](const F &f) { return f.means; })
      .def_property_readonly("weights", [](const F &f) { return f.weights; })
      .def_property_readonly("mins", [](const F &f) { return f.mins; })
      .def_property_readonly("maxs", [](const F &f) { return f.maxs; })
      .def_property_readonly("list_lengths", [](const F &f) { return f.listLengths; })
      .def_property_readonly("classes", [](const F &f) { return f.classes; })
      .def("__repr__", [type](const F &f) { return findingsRepr(type, f); });
}

}  // namespace qorv_py

#endif
