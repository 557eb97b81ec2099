// Records of a set: by position, by global ID (gather), list IDs, epoch
// orders and the per-shard views.
#include "set_dataset.h"

namespace qorv_py {

void bindSetRecords(py::class_<DatasetSet> &) {}

}  // namespace qorv_py
