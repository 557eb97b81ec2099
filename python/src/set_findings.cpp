// SetFindings: what a set's set-up found, merged over its shards by the set
// library, copied out (the arrays are small), and class lookups by global ID.
#include <pybind11/numpy.h>

#include <cstring>

#include "arrays.h"
#include "dataset.h"
#include "findings.h"
#include "set_dataset.h"

namespace qorv_py {

namespace {

struct SetFindings : FindingsFields {
  std::weak_ptr<SetGeneration> gen;
  py::object classOf(py::handle ids) const {
    return classOfSetUp(gen, path, ids, [](const SetGeneration &g, int64_t id) { return nDIOSetGetClass(g.set(), id); });
  }
};

// Takes no lock itself and relies on the one makeSetFindings holds. Row k starts at float k *
// nOut: with nOut 2, class 3 fills floats 6 and 7, which is 8 bytes.
py::object classesOf(DIOSet *set, int32_t nOut) {
  const int32_t n = nDIOSetNumClasses(set);
  if (n <= 0) return py::none();
  Classes c;
  c.patterns = freshArray(kFloat32, n, nOut);
  py::object counts = freshArray(py::detail::npy_api::NPY_LONGLONG_, n);
  auto *rows = static_cast<float *>(arrayData(c.patterns));
  auto *count = static_cast<int64_t *>(arrayData(counts));
  for (int32_t k = 0; k < n; ++k) {
    const float *p = nullptr;
    // Zeroed first so that a failed lookup that writes nothing leaves a count of 0, matching the
    // zero pattern row filled in below.
    count[k] = 0;
    if (eDIOSetClass(set, k, &p, &count[k]) == DIO_OK && p != nullptr)
      std::memcpy(rows + static_cast<size_t>(k) * nOut, p, 4 * static_cast<size_t>(nOut));
    else
      std::memset(rows + static_cast<size_t>(k) * nOut, 0, 4 * static_cast<size_t>(nOut));
  }
  makeReadOnly(c.patterns);
  makeReadOnly(counts);
  c.counts = counts;
  return py::cast(std::move(c));
}

}  // namespace

py::object makeSetFindings(const SetGenerationPtr &gen) {
  DIOSet *set = gen->set();
  SetFindings f;
  f.gen = gen;
  f.path = gen->path();
  Locked held(gen->lock());
  int32_t cls = 0, probs = 0, onehot = 0, stats = 0;
  eDIOSetCheckFlags(set, &cls, &probs, &onehot, &stats);
  f.flags = makeFlags(cls != 0, probs != 0, onehot != 0, stats != 0);
  f.nCls = nDIOSetNumCls(set);
  // The number becomes the length of the four arrays below, so a negative result is turned into
  // empty arrays.
  if (f.nCls < 0) f.nCls = 0;
  const float *means = nullptr, *weights = nullptr, *mins = nullptr, *maxs = nullptr;
  eDIOSetFindings(set, &means, &weights, &mins, &maxs);
  f.means = readOnlyCopy(kFloat32, means, f.nCls);
  f.weights = readOnlyCopy(kFloat32, weights, f.nCls);
  f.mins = readOnlyCopy(kFloat32, mins, f.nCls);
  f.maxs = readOnlyCopy(kFloat32, maxs, f.nCls);
  f.listLengths = py::make_tuple(lDIOSetNumRecs(set, 0), lDIOSetNumRecs(set, 1), lDIOSetNumRecs(set, 2),
                                 lDIOSetNumRecs(set, 3));
  f.classes = cls != 0 ? classesOf(set, gen->nOutputs()) : py::none();
  return py::cast(std::move(f));
}

void bindSetFindings(py::module_ &m) {
  py::class_<SetFindings> cls(m, "SetFindings",
                              "What a set's set-up found about the outputs, merged over its shards (read-only).");
  defFindingsFields(cls, "SetFindings", "global record IDs");
}

}  // namespace qorv_py
