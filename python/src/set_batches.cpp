// Batches of a set's epoch, split over ranks and workers as a file's.
#include "set_dataset.h"

namespace qorv_py {

void bindSetBatches(py::class_<DatasetSet> &) {}

}  // namespace qorv_py
