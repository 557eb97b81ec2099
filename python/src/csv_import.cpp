// Placeholder until the bindings land.
#include "common.h"

namespace qorv_py {

void bindImport(py::module_ &) {}

}  // namespace qorv_py
