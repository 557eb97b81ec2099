// What a user could do by hand, and so the limits the library is measured
// against: one read of the data area plus one pass (into a buffer already in
// use, or into a block fresh from the memory service, as set-up's block is:
// whatever the service's blocks cost, both pay it), one pread per drawn record, a
// reader copying drawn records out of a mapping made once, and a loop over an
// array of record addresses.
#ifndef QORV_BENCH_LIMITS_H
#define QORV_BENCH_LIMITS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/datasets.h"

namespace bench {

// The pass: each record's first input is filed into the lists its flag word
// names, and the outputs of lists 0 and 1 feed minima, maxima and sums.
struct PassOut {
  uint32_t **list[3];
  float *lo, *hi, *sum;  // nOut each
};
void handPass(const uint32_t *flags, size_t flagStride, uint32_t *inputs, size_t inputStride,
              const float *outputs, size_t outputStride, int32_t records, int32_t nOut,
              const PassOut &out);

// Bytes of the lists a pass over ds fills (8-byte entries, and one spare
// entry after each list), and the pass's lists and statistics (3 x nOut
// floats) carved from them.
size_t listBytes(const Dataset &ds);
PassOut passOut(const Dataset &ds, void *lists, float *stats);

// Opens path read-only, or ends the process.
int openOrDie(const std::string &path);

// Reads n bytes at pos with pread, continuing partial transfers; false on failure.
bool readAll(int fd, void *buf, size_t n, int64_t pos);

// Open, read, pass, close; with fresh, the block comes from the memory
// service and is released before the run ends, as a set-up's is by close.
class ReadPass {
 public:
  ReadPass(const Dataset &ds, bool fresh);
  ~ReadPass();
  void run();

 private:
  const Dataset &ds_;
  bool fresh_;
  void *block_ = nullptr;  // data area, then the lists
  std::vector<float> stats_;
};

// Drawn records, by the position of their first input, as one pread each or
// copied out of a mapping of the whole file.
class DrawReader {
 public:
  DrawReader(const Dataset &ds, const std::vector<int32_t> &positions, bool mapped);
  ~DrawReader();
  void run();

 private:
  const Dataset &ds_;
  std::vector<int32_t> positions_;
  bool mapped_;
  int fd_;
  const unsigned char *map_ = nullptr;
  size_t mapBytes_ = 0;
  std::vector<uint32_t> buf_;
};

// A plain loop over record addresses reading what the epoch loop reads.
void pointerLoop(const std::vector<uint32_t *> &records, int32_t nIn);

}  // namespace bench

#endif  // QORV_BENCH_LIMITS_H
