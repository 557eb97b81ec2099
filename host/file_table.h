// The file service's descriptor numbers: small non-negative integers, the
// lowest free one first, each naming the service's state for one open file.
// Threads may open, use and close different descriptors at the same time;
// finding a descriptor takes no lock.
#ifndef QORV_HOST_FILE_TABLE_H
#define QORV_HOST_FILE_TABLE_H

#include <cstdint>

namespace qorv_file {

struct Descriptor;

// The number now naming d, or -1 when no number (or no memory) is left.
int32_t tableInsert(Descriptor *d);

// What id names, or null when it names nothing.
Descriptor *tableFind(int32_t id);

// Takes id's descriptor out of the table and frees the number; null when id
// names nothing.
Descriptor *tableRemove(int32_t id);

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_TABLE_H
