// The read-only Header object, shared by the writer and the reader bindings.
#ifndef QORV_DTIO_PYTHON_HEADER_H
#define QORV_DTIO_PYTHON_HEADER_H

#include "common.h"

#include "dtio/dtio.h"

namespace qorv_py {

// A qorv_dtio.Header holding a copy of hdr.
py::object makeHeader(const DIOHdr &hdr);

// Registers Header and peek_header (called by bindWriter).
void bindHeader(py::module_ &m);

}  // namespace qorv_py

#endif
