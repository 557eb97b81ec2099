/*
 * Hand-written counterparts that the library's timings are set against. One is a whole read of the
 * data area followed by a single pass over the flag words and outputs; the others fetch drawn
 * records one by one from the file, a mapping or memory. ReadPass keeps the data area and, right
 * behind it, the list space in one block; passOut carves the lists out of that space and handPass
 * fills them. DrawReader and pointerLoop fold an input and an output of each record into a value
 * for consume. Failed opens, reads and mappings end the process with status 2.
 */
#include "bench/limits.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/harness.h"
#include "host/qorv_mem.h"

namespace bench {

namespace {

constexpr size_t kPassAhead = 8;  // records between a prefetch and its use

// The pass as a user would tune it for a known output count: the statistics
// in locals, the next record's flag word and outputs fetched ahead, and no
// branch on the flag bits, which follow the records' order and so defeat
// prediction (every list's next slot receives the entry, and only the lists
// named move on: each list has one spare entry after it for that).
template <int32_t kOut>
void tightPass(const uint32_t *flags, size_t flagStride, uint32_t *inputs, size_t inputStride,
               const float *outputs, size_t outputStride, int32_t records, const PassOut &out) {
  uint32_t **next0 = out.list[0], **next1 = out.list[1], **next2 = out.list[2];
  float lo[kOut], hi[kOut], sum[kOut];
  for (int32_t k = 0; k < kOut; ++k) {
    // With no counted record these starting values are the result: 1e30, -1e30 and a sum of 0.
    lo[k] = 1e30f;
    hi[k] = -1e30f;
    sum[k] = 0.0f;
  }
  for (int32_t r = 0; r < records; ++r) {
    // For the last records these addresses lie beyond the data; a prefetch of an invalid address
    // does not fault.
    __builtin_prefetch(flags + kPassAhead * flagStride);
    __builtin_prefetch(outputs + kPassAhead * outputStride);
    const uint32_t f = *flags;
    *next0 = inputs;
    *next1 = inputs;
    *next2 = inputs;
    // A flag word of 5 advances lists 0 and 2; list 1 stays put, so the next record overwrites the
    // entry just stored there.
    next0 += f & 1;
    next1 += (f >> 1) & 1;
    next2 += (f >> 2) & 1;
    // Only lists 0 and 1 feed the statistics: a flag word of 4 files the record in list 2 and
    // leaves lo, hi and sum alone.
    const bool counted = (f & 3) != 0;
    for (int32_t k = 0; k < kOut; ++k) {
      const float v = outputs[k];
      lo[k] = counted && v < lo[k] ? v : lo[k];
      hi[k] = counted && v > hi[k] ? v : hi[k];
      sum[k] += counted ? v : 0.0f;
    }
    flags += flagStride;
    inputs += inputStride;
    outputs += outputStride;
  }
  for (int32_t k = 0; k < kOut; ++k) {
    out.lo[k] = lo[k];
    out.hi[k] = hi[k];
    out.sum[k] = sum[k];
  }
}

// Any other output count, through the arrays.
void generalPass(const uint32_t *flags, size_t flagStride, uint32_t *inputs, size_t inputStride,
                 const float *outputs, size_t outputStride, int32_t records, int32_t nOut,
                 const PassOut &out) {
  // The cursors are copies, so out.list still points at the start of each list after the pass.
  uint32_t **next[3] = {out.list[0], out.list[1], out.list[2]};
  for (int32_t k = 0; k < nOut; ++k) {
    out.lo[k] = 1e30f;
    out.hi[k] = -1e30f;
    out.sum[k] = 0.0f;
  }
  for (int32_t r = 0; r < records; ++r) {
    const uint32_t f = *flags;
    for (int k = 0; k < 3; ++k) {
      *next[k] = inputs;
      next[k] += (f >> k) & 1;
    }
    if (f & 3) {
      for (int32_t k = 0; k < nOut; ++k) {
        const float v = outputs[k];
        if (v < out.lo[k]) out.lo[k] = v;
        if (v > out.hi[k]) out.hi[k] = v;
        out.sum[k] += v;
      }
    }
    flags += flagStride;
    inputs += inputStride;
    outputs += outputStride;
  }
}

}  // namespace

void handPass(const uint32_t *flags, size_t flagStride, uint32_t *inputs, size_t inputStride,
              const float *outputs, size_t outputStride, int32_t records, int32_t nOut,
              const PassOut &out) {
  // The template argument must equal nOut, as it alone sets how many outputs are read and written;
  // as a constant it also gives the compiler fixed inner loops.
  if (nOut == 1)
    tightPass<1>(flags, flagStride, inputs, inputStride, outputs, outputStride, records, out);
  else if (nOut == 10)
    tightPass<10>(flags, flagStride, inputs, inputStride, outputs, outputStride, records, out);
  else
    generalPass(flags, flagStride, inputs, inputStride, outputs, outputStride, records, nOut, out);
}

PassOut passOut(const Dataset &ds, void *lists, float *stats) {
  auto **l = static_cast<uint32_t **>(lists);
  // With nSet of 5, 3 and 2 the lists start at entries 0, 6 and 10, each followed by its spare.
  // The nSet counts must match the flag bits, or one list runs into the next. The statistics are
  // three runs of nOut floats: lo, hi, sum.
  return PassOut{{l, l + ds.nSet[0] + 1, l + ds.nSet[0] + ds.nSet[1] + 2},
                 stats,
                 stats + ds.nOut,
                 stats + 2 * ds.nOut};
}

size_t listBytes(const Dataset &ds) {
  // For nSet of 5, 3 and 2 this is 13 entries, 104 bytes, which has to agree with the offsets in
  // passOut.
  return 8 * (static_cast<size_t>(ds.nSet[0]) + ds.nSet[1] + ds.nSet[2] + 3);
}

bool readAll(int fd, void *buf, size_t n, int64_t pos) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, pos);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes arrived, which counts as failure just like an
    // error.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    pos += got;
  }
  return true;
}

int openOrDie(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(2);
  }
  return fd;
}

// Only a reference to ds is kept, so the dataset must outlive this object.
ReadPass::ReadPass(const Dataset &ds, bool fresh)
    : ds_(ds), fresh_(fresh), stats_(3 * static_cast<size_t>(ds.nOut)) {
  if (!fresh_) {
    // A buffer already in use: allocated and touched once, before the runs.
    const size_t bytes = static_cast<size_t>(ds.dataBytes()) + listBytes(ds);
    block_ = std::malloc(bytes);
    std::memset(block_, 0, bytes);
  }
}

ReadPass::~ReadPass() {
  if (!fresh_) std::free(block_);
}

void ReadPass::run() {
  const size_t data = static_cast<size_t>(ds_.dataBytes());
  const int fd = openOrDie(ds_.path);
  if (fresh_) block_ = vpMalloc(static_cast<uint32_t>(data + listBytes(ds_)));
  auto *rec = static_cast<uint32_t *>(block_);
  // The data area starts at byte 44 of the file, so the block begins with the first record's flag
  // word.
  if (block_ == nullptr || !readAll(fd, rec, data, 44)) {
    std::fprintf(stderr, "read of %s failed\n", ds_.path.c_str());
    std::exit(2);
  }
  const PassOut out = passOut(ds_, static_cast<char *>(block_) + data, stats_.data());
  // A record is its flag word, nIn inputs, then the outputs: with 100 inputs, the inputs start at
  // word 1 and the outputs at word 101. All three pointers step by recWords.
  handPass(rec, ds_.recWords, rec + 1, ds_.recWords,
           reinterpret_cast<const float *>(rec + 1 + ds_.nIn), ds_.recWords, ds_.records, ds_.nOut,
           out);
  consume(out.sum[0]);
  ::close(fd);
  // As the library's close releases its set-up block, the user releases the
  // fresh one: both pay the memory service's release.
  if (fresh_) {
    vFree(block_);
    block_ = nullptr;
  }
}

DrawReader::DrawReader(const Dataset &ds, const std::vector<int32_t> &positions, bool mapped)
    : ds_(ds),
      positions_(positions),
      mapped_(mapped),
      fd_(openOrDie(ds.path)),
      buf_(static_cast<size_t>(ds.recWords)) {
  if (mapped_) {
    // The mapping starts at offset 0 because mmap needs a page-aligned offset; positions, counted
    // from the start of the file, then index it directly.
    mapBytes_ = static_cast<size_t>(44 + ds.dataBytes());
    void *m = ::mmap(nullptr, mapBytes_, PROT_READ, MAP_SHARED, fd_, 0);
    if (m == MAP_FAILED) {
      std::fprintf(stderr, "cannot map %s\n", ds.path.c_str());
      std::exit(2);
    }
    map_ = static_cast<const unsigned char *>(m);
  }
}

DrawReader::~DrawReader() {
  // map_ stays null when records are read with pread, so there is nothing to unmap.
  if (map_ != nullptr) ::munmap(const_cast<unsigned char *>(map_), mapBytes_);
  ::close(fd_);
}

void DrawReader::run() {
  // A position points past the flag word, so one word less than a record is fetched: 440 bytes for
  // a record of 111 words.
  const size_t want = static_cast<size_t>(ds_.recWords - 1) * 4;
  float acc = 0.0f;
  uint32_t x = 0;
  for (int32_t pos : positions_) {
    if (mapped_) {
      std::memcpy(buf_.data(), map_ + pos, want);
    } else if (!readAll(fd_, buf_.data(), want, pos)) {
      std::fprintf(stderr, "read of %s failed\n", ds_.path.c_str());
      std::exit(2);
    }
    float v;
    // Without the flag word the first output sits at index nIn, not nIn + 1. The copy reinterprets
    // the word's bits as a float without breaking aliasing rules.
    std::memcpy(&v, &buf_[static_cast<size_t>(ds_.nIn)], 4);
    acc += v;
    x ^= buf_[0];
  }
  consume(acc + x);
}

// Each address must point at a record's first input, with the first output nIn words further on.
void pointerLoop(const std::vector<uint32_t *> &records, int32_t nIn) {
  float acc = 0.0f;
  uint32_t x = 0;
  for (const uint32_t *p : records) {
    float v;
    std::memcpy(&v, p + nIn, 4);
    acc += v;
    x ^= p[0];
  }
  consume(acc + x);
}

}  // namespace bench
