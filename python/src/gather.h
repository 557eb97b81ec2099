// Copies of records by ID, in one loop with the GIL released when the batch
// is big enough: the batch iterator's and Dataset.gather's.
#ifndef QORV_DTIO_PYTHON_GATHER_H
#define QORV_DTIO_PYTHON_GATHER_H

#include <cstdint>

#include "generation.h"

namespace qorv_py {

// Fresh arrays count x n_inputs (typenum) and count x n_out (float32) of
// records ids[0..count-1], which must be valid record IDs.  The caller
// checked that gen may read records in this process.
void gatherCopies(const GenerationPtr &gen, int typenum, const int32_t *ids, Py_ssize_t count,
                  py::object *inputs, py::object *outputs);

}  // namespace qorv_py

#endif
