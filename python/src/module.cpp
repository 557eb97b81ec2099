// The extension module qorv_dtio._core.
#include "common.h"

#include "dtio/dtio.h"

PYBIND11_MODULE(_core, m) {
  // Every docstring begins with its Python signature in the interpreter's
  // own form ("name(self, /, a, *, b=0)\n--\n\n"), which inspect.signature
  // and help() read; pybind11's signatures (C++ types) are left out.
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() = "qorv_dtio's compiled core; use the qorv_dtio package";
  m.attr("version") = QORV_DTIO_VERSION;
  qorv_py::bindWriter(m);
  qorv_py::bindDataset(m);
  qorv_py::bindImport(m);
  qorv_py::bindSetManifest(m);
  qorv_py::bindSets(m);
  qorv_py::bindSharedRegion(m);
  qorv_py::bindRecordReader(m);
  qorv_py::bindWorkerPlans(m);
  qorv_py::bindClassIndex(m);
  qorv_py::bindShardWriter(m);
}
