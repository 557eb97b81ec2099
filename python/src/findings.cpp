// Findings: what a set-up found about the outputs, copied out of the object
// (the arrays are small), and class lookups on the set-up they came from.
#include <pybind11/numpy.h>

#include <cstring>

#include "arrays.h"
#include "dataset.h"
#include "findings.h"
#include "readable.h"

namespace qorv_py {

namespace {
PyObject *g_flagsType = nullptr;  // the FindingsFlags namedtuple, made at import, never released
}  // namespace

// The arguments follow the field order of the namedtuple made in bindFindings, which must have run
// first to set g_flagsType.
py::object makeFlags(bool classes, bool probs, bool onehot, bool stats) {
  return py::handle(g_flagsType)(py::bool_(classes), py::bool_(probs), py::bool_(onehot), py::bool_(stats));
}

// Elements are 4 bytes wide, and a negative cols means one value per row: 3 rows with cols -1 copy
// 12 bytes, 3 rows of 2 copy 24. Null data gives an array of zeros instead of an error.
py::object readOnlyCopy(int typenum, const void *data, Py_ssize_t rows, Py_ssize_t cols) {
  py::object a = freshArray(typenum, rows, cols);
  const size_t bytes = 4 * static_cast<size_t>(rows) * static_cast<size_t>(cols < 0 ? 1 : cols);
  if (bytes > 0 && data != nullptr) std::memcpy(arrayData(a), data, bytes);
  else if (bytes > 0) std::memset(arrayData(a), 0, bytes);
  makeReadOnly(a);
  return a;
}

namespace {

int32_t classOfOne(const Generation &gen, int64_t id) {
  if (id < 0 || id > INT32_MAX) return -1;
  return nDIOGetClass(gen.dio(), static_cast<int32_t>(id));
}

struct Findings : FindingsFields {
  std::weak_ptr<Generation> gen;
  py::object classOf(py::handle ids) const { return classOfSetUp(gen, path, ids, &classOfOne); }
};

}  // namespace

std::string findingsRepr(const char *type, const FindingsFields &f) {
  py::object str = py::module_::import("numpy").attr("array2string");
  std::string s = std::string("<qorv_dtio.") + type + " n_cls=" + std::to_string(f.nCls) + " " +
                  py::repr(f.flags).cast<std::string>() + " means=" + str(f.means).cast<std::string>() +
                  " weights=" + str(f.weights).cast<std::string>();
  if (!f.classes.is_none()) s += " classes=" + std::to_string(py::len(f.classes.attr("counts")));
  return s + ">";
}

py::object makeFindings(const GenerationPtr &gen) {
  DIO *dio = gen->dio();
  Findings f;
  f.gen = gen;
  f.path = gen->path();
  int32_t cls = 0, probs = 0, onehot = 0, stats = 0;
  eDIOCheckFlags(dio, &cls, &probs, &onehot, &stats);
  f.flags = makeFlags(cls != 0, probs != 0, onehot != 0, stats != 0);
  const int32_t nOut = dio->hdr.nOut;
  // A single output counts as two classes, so the four arrays below have 2 entries when nOut is 1
  // and nOut entries otherwise.
  f.nCls = nOut == 1 ? 2 : nOut;
  // These start out null, so a pointer the library leaves unset turns into zeros in readOnlyCopy.
  float *means = nullptr, *weights = nullptr, *aux = nullptr;
  eDIOGetFCPtrs(dio, &means, &weights, &aux);
  f.means = readOnlyCopy(kFloat32, means, f.nCls);
  f.weights = readOnlyCopy(kFloat32, weights, f.nCls);
  f.mins = readOnlyCopy(kFloat32, dio->outMin, f.nCls);
  f.maxs = readOnlyCopy(kFloat32, dio->outMax, f.nCls);
  f.listLengths = py::make_tuple(lDIOGetNumRecs(dio, 0), lDIOGetNumRecs(dio, 1), lDIOGetNumRecs(dio, 2),
                                 lDIOGetNumRecs(dio, 3));
  f.classes = py::none();
  // For outputs that do not form a classification set, classes stays None, which findingsRepr
  // tests for.
  if (cls != 0 && dio->classTab != nullptr) {
    const int32_t nClasses = dio->classTab->nClasses;
    Classes c;
    c.patterns = freshArray(kFloat32, nClasses, nOut);
    auto *rows = static_cast<float *>(arrayData(c.patterns));
    for (int32_t k = 0; k < nClasses; ++k) {
      float *p = nullptr;
      // Row k starts at float k*nOut, so with nOut 3 class 2 begins at float 6; the index is
      // widened before the multiplication to keep it from overflowing 32 bits.
      if (eDIODataByClass(dio, k, &p) == DIO_OK && p != nullptr)
        std::memcpy(rows + static_cast<size_t>(k) * nOut, p, 4 * static_cast<size_t>(nOut));
    }
    makeReadOnly(c.patterns);
    c.counts = readOnlyCopy(kInt32, dio->classTab->count, nClasses);
    f.classes = py::cast(std::move(c));
  }
  return py::cast(std::move(f));
}

void bindFindings(py::module_ &m) {
  g_flagsType = namedTupleType(m, "FindingsFlags", {"classes", "probs", "onehot", "stats"},
                               "What set-up found: classification outputs (few distinct vectors), probability "
                               "vectors, one-hot codes, and statistics (always true after a set-up).");

  py::class_<Classes>(m, "Classes", "The distinct output vectors of lists 0 and 1 (a classification set).")
      .def_property_readonly("patterns", [](const Classes &c) { return c.patterns; },
                             "n_classes x n_out float32, in order of first appearance")
      .def_property_readonly("counts", [](const Classes &c) { return c.counts; }, "records of each class")
      .def("__len__", [](const Classes &c) { return py::len(c.counts); }, "__len__(self, /)\n--\n\nThe classes.")
      .def("__repr__", [](const Classes &c) {
        py::object str = py::module_::import("numpy").attr("array2string");
        return "<qorv_dtio.Classes " + std::to_string(py::len(c.counts)) + " classes counts=" +
               str(c.counts).cast<std::string>() + " patterns=" +
               str(c.patterns, py::arg("separator") = ",").attr("replace")("\n", "").cast<std::string>() + ">";
      }, "__repr__(self, /)\n--\n\nrepr(self).");

  py::class_<Findings> cls(m, "Findings", "What a set-up found about the outputs (read-only).");
  defFindingsFields(cls, "Findings", "record IDs");
}

}  // namespace qorv_py
