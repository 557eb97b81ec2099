// The benchmark's datasets: generated once into a data directory (never into
// the source tree) and reused by later runs when already there.
#ifndef QORV_BENCH_DATASETS_H
#define QORV_BENCH_DATASETS_H

#include <cstdint>
#include <string>

namespace bench {

constexpr int32_t kInputs = 100;

struct Dataset {
  std::string path;    // the dataset file
  std::string h5Path;  // its copy in the general container format ("" until made)
  int32_t nIn, nOut, recWords, records;
  int32_t nSet[4];
  int64_t dataBytes() const { return int64_t{records} * recWords * 4; }
};

// A 10-class one-hot set (nOut 10) or a one-output regression set (nOut 1) of
// `records` records of kInputs inputs, spread over the three lists.
Dataset ensureDataset(const std::string &dir, int32_t nOut, int32_t records);

// Writes the container copy of ds beside it, when missing.
void ensureH5Copy(Dataset *ds);

}  // namespace bench

#endif  // QORV_BENCH_DATASETS_H
