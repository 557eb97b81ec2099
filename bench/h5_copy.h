// The dataset in the general container format: three contiguous datasets
// (flags, inputs, outputs), as a user who keeps training data there would
// store it; and reading them into fresh buffers followed by the same pass.
#ifndef QORV_BENCH_H5_COPY_H
#define QORV_BENCH_H5_COPY_H

#include <cstdint>
#include <string>
#include <vector>

#include "bench/datasets.h"

namespace bench {

bool writeH5Copy(const Dataset &ds, const std::string &path);

// Open, read the three datasets into fresh buffers, pass, close and release.
class H5ReadPass {
 public:
  explicit H5ReadPass(const Dataset &ds);
  void run();

 private:
  const Dataset &ds_;
  std::vector<float> stats_;
};

}  // namespace bench

#endif  // QORV_BENCH_H5_COPY_H
