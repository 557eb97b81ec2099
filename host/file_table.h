// The file service's descriptor numbers: small non-negative integers, the
// lowest free one first, each naming the state of one open file.  Threads
// may open, use and close different descriptors at the same time; finding a
// descriptor takes no lock.
#ifndef QORV_HOST_FILE_TABLE_H
#define QORV_HOST_FILE_TABLE_H

#include <cstdint>

#include "file_descriptor.h"

namespace qorv_file {

// The number now naming a copy of d, or -1 when no number (or no memory) is
// left.
int32_t tableInsert(const Descriptor &d);

// The state that id names, or null when it names nothing.  It stays where it
// is until id is removed.
Descriptor *tableFind(int32_t id);

// Takes id's state out of the table into *out and frees the number; false
// when id names nothing.
bool tableRemove(int32_t id, Descriptor *out);

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_TABLE_H
