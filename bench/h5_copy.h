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

class H5ReadPass {
 public:
  explicit H5ReadPass(const Dataset &ds);
  ~H5ReadPass();
  void run();
  void after();

 private:
  const Dataset &ds_;
  int64_t file_;
  void *flags_ = nullptr, *inputs_ = nullptr, *outputs_ = nullptr, *lists_ = nullptr;
  std::vector<float> stats_;
};

}  // namespace bench

#endif  // QORV_BENCH_H5_COPY_H
