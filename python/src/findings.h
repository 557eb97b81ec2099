// What the findings of a file and of a set share: small read-only copies
// and the Classes object.
#ifndef QORV_DTIO_PYTHON_FINDINGS_H
#define QORV_DTIO_PYTHON_FINDINGS_H

#include <pybind11/numpy.h>

#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "convert.h"
#include "generation.h"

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

// class_of on the set-up findings came from (NotSetUpError once it is
// gone); one(gen, id) is the class of one ID.
template <typename Gen, typename One>
py::object classOfSetUp(const std::weak_ptr<Gen> &weak, const std::string &path, py::handle ids, One one) {
  std::shared_ptr<Gen> gen = weak.lock();
  if (gen == nullptr)
    raiseCode(DIO_ERR_NODATA, "class_of on " + path + ": the set-up these findings came from is gone");
  gen->requireRecordAccess("class_of");
  Gen *g = gen.get();
  return classOfIds(ids, gen->lock(), [g, &one](int64_t id) { return one(*g, id); });
}

std::string findingsRepr(const char *type, const FindingsFields &f);

// The read-only attributes of FindingsFields, class_of (F::classOf) and
// __repr__ on cls; idWord: "record IDs" or "global record IDs".
template <typename F>
void defFindingsFields(py::class_<F> &cls, const char *type, const char *idWord) {
  cls.def_property_readonly("flags", [](const F &f) { return f.flags; },
                            "FindingsFlags(classes, probs, onehot, stats): four bools.")
      .def_property_readonly("n_cls", [](const F &f) { return f.nCls; },
                             "The slots of the arrays: n_out, or 2 when n_out is 1 (slot 1 is then 1 - output).")
      .def_property_readonly("means", [](const F &f) { return f.means; },
                             "float32 per slot: the mean over the records of lists 0 and 1.")
      .def_property_readonly("weights", [](const F &f) { return f.weights; }, "float32 per slot: set-up's weights.")
      .def_property_readonly("mins", [](const F &f) { return f.mins; }, "float32 per slot: the minimum.")
      .def_property_readonly("maxs", [](const F &f) { return f.maxs; }, "float32 per slot: the maximum.")
      .def_property_readonly("list_lengths", [](const F &f) { return f.listLengths; },
                             "The lengths of lists 0 to 3.")
      .def_property_readonly("classes", [](const F &f) { return f.classes; },
                             "Classes (patterns, counts) when lists 0 and 1 hold few distinct output vectors, "
                             "else None.")
      .def("class_of", [](const F &f, py::object ids) { return f.classOf(ids); }, py::arg("ids"),
           (std::string("class_of(self, /, ids)\n--\n\nThe class index of each of the ") + idWord +
            " ids (-1: none): an int gives an int, an array (any shape) an int32 array of its shape.")
               .c_str())
      .def("__repr__", [type](const F &f) { return findingsRepr(type, f); }, "__repr__(self, /)\n--\n\nrepr(self).");
}

}  // namespace qorv_py

#endif
