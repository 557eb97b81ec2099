// Sets against one file of the same records: epochs in file and memory mode.
#ifndef QORV_BENCH_SETS_H
#define QORV_BENCH_SETS_H

#include <string>

#include "bench/datasets.h"
#include "bench/harness.h"

namespace bench {

// The records of ds split into `shards` consecutive shards of a set folder
// beside it (made once, reused); the folder's path.
std::string ensureSet(const Dataset &ds, int shards);

// Shuffled epochs over list 0 of the set and of ds, read record by record,
// in file mode and in memory mode; `rounds` samples each.
void setsGroup(const Dataset &ds, const std::string &setDir, int rounds, const std::string &tag,
               Report &report);

}  // namespace bench

#endif  // QORV_BENCH_SETS_H
