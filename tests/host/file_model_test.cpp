// The real file service against a model of a file: long random runs of
// seeks, reads and writes through one descriptor must give what a plain byte
// array gives.  The runs mix small sequential reads (served ahead of time),
// reads into and out of buffered bytes after seeks, large reads and reads at
// and past the end, and writes that must drop what was read ahead.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/qorv_file.h"
#include "tests/support/temp_dir.h"

namespace {

struct ModelFile {
  std::vector<uint8_t> bytes;
  int64_t pos = 0;

  int32_t read(uint8_t *out, int32_t n) {
    if (pos >= static_cast<int64_t>(bytes.size())) return 0;
    const int64_t k = std::min<int64_t>(n, static_cast<int64_t>(bytes.size()) - pos);
    std::memcpy(out, bytes.data() + pos, static_cast<size_t>(k));
    pos += k;
    return static_cast<int32_t>(k);
  }
  int32_t write(const uint8_t *in, int32_t n) {
    if (pos + n > static_cast<int64_t>(bytes.size())) bytes.resize(static_cast<size_t>(pos + n), 0);
    std::memcpy(bytes.data() + pos, in, static_cast<size_t>(n));
    pos += n;
    return n;
  }
  int32_t seek(int32_t offset, int32_t origin) {
    const int64_t base = origin == XDIO_SEEK_SET ? 0 : origin == XDIO_SEEK_CUR ? pos : static_cast<int64_t>(bytes.size());
    const int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) return -1;
    pos = target;
    return static_cast<int32_t>(target);
  }
};

std::vector<uint8_t> patterned(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 gen(seed);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

struct RunKind {
  const char *name;
  int32_t mode;
  size_t fileBytes;
  bool writes;
};
void PrintTo(const RunKind &r, std::ostream *os) { *os << r.name; }

class FileModelTest : public ::testing::TestWithParam<RunKind> {
 protected:
  TempDir tmp;
};

TEST_P(FileModelTest, RandomRunsMatchAByteArray) {
  const RunKind run = GetParam();
  const std::string path = tmp.path("model");
  ModelFile model;
  model.bytes = patterned(run.fileBytes, 7);
  TempDir::write(path, model.bytes);

  const int32_t fd = nXDIOOpen(path.c_str(), run.mode, 0);
  ASSERT_GE(fd, 0);
  std::mt19937 gen(11);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(gen); };
  // Record-sized reads dominate, as in the library's use; the larger sizes
  // cross the read-ahead buffer and the point where reads go direct.
  const int32_t readSizes[] = {1, 4, 44, 444, 444, 444, 4096, 16384, 20000, 70000, 300000};
  std::vector<uint8_t> got(300000), want(300000);
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int kind = pick(0, 9);
    const int32_t size = static_cast<int32_t>(model.bytes.size());
    if (kind < 5) {  // a few reads in a row, mostly sequential
      for (int k = pick(1, 6); k > 0; --k) {
        const int32_t n = readSizes[pick(0, 10)];
        const int32_t expect = model.read(want.data(), n);
        ASSERT_EQ(nXDIORead(fd, got.data(), n), expect);
        ASSERT_EQ(std::memcmp(got.data(), want.data(), static_cast<size_t>(expect)), 0);
      }
    } else if (kind < 8) {
      int32_t offset, origin;
      switch (pick(0, 3)) {
        case 0: origin = XDIO_SEEK_SET, offset = pick(0, size + 1000); break;
        case 1: origin = XDIO_SEEK_CUR, offset = pick(-5000, 5000); break;  // often inside the buffer
        case 2: origin = XDIO_SEEK_END, offset = pick(-size - 10, 10); break;
        default: origin = XDIO_SEEK_CUR, offset = 0; break;
      }
      ASSERT_EQ(lXDIOSeek(fd, offset, origin), model.seek(offset, origin)) << offset << " from " << origin;
    } else if (run.writes) {
      const int32_t n = pick(1, 3) == 1 ? pick(1, 8) : pick(100, 5000);
      const std::vector<uint8_t> data = patterned(static_cast<size_t>(n), static_cast<uint32_t>(step));
      ASSERT_EQ(nXDIOWrite(fd, data.data(), n), model.write(data.data(), n));
    }
  }
  EXPECT_EQ(nXDIOClose(fd), 0);
  EXPECT_EQ(TempDir::read(path), model.bytes);
}

INSTANTIATE_TEST_SUITE_P(Runs, FileModelTest,
                         ::testing::Values(RunKind{"ReadOnly", XDIO_OPEN_READ, 600000, false},
                                           RunKind{"Update", XDIO_OPEN_UPDATE, 600000, true},
                                           RunKind{"Created", XDIO_OPEN_CREATE, 0, true},
                                           RunKind{"EmptyReadOnly", XDIO_OPEN_READ, 0, false}),
                         [](const ::testing::TestParamInfo<RunKind> &p) { return std::string(p.param.name); });

}  // namespace
