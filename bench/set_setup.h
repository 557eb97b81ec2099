// A set's set-up against a sequential read of its files (cat to /dev/null),
// in the page cache and past memory.
#ifndef QORV_BENCH_SET_SETUP_H
#define QORV_BENCH_SET_SETUP_H

#include <string>

#include "bench/harness.h"

namespace bench {

// eDIOSetOpen, eDIOSetSetUp and eDIOSetClose of the set folder setDir, in
// file mode (also with DIOSET_VERIFY) and in memory mode, against `cat` of
// its shard files to /dev/null, each case in a process of its own: with the
// files in the page cache, and in a memory cgroup of limitMb whose files'
// pages are dropped before every run (skipped with a message where the
// group cannot be made).  `rounds` samples each.
void setSetupGroup(const std::string &setDir, int rounds, int64_t limitMb, const std::string &tag,
                   Report &report);

}  // namespace bench

#endif  // QORV_BENCH_SET_SETUP_H
