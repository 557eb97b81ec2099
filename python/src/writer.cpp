// Writing datasets: placeholder until the writer lands.
#include "common.h"
#include "header.h"

namespace qorv_py {

void bindWriter(py::module_ &m) { bindHeader(m); }

}  // namespace qorv_py
