// nXDIOReadBatch on real files: exactly the records asked for, wherever they
// lie and however they are split, with the file mapped or not (the suite
// runs again with QORV_FILE_NO_MMAP=1); records past the end and files cut
// short or grown under a reader; failing system reads; pages the system
// does not hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/qorv_file.h"
#include "tests/support/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto &b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

class FileBatchTest : public ::testing::Test {
 protected:
  // bytes written to a file of the folder (its path in *path), open in mode.
  int32_t opened(const char *name, const std::vector<uint8_t> &bytes, std::string *path = nullptr,
                 int32_t mode = XDIO_OPEN_READ) {
    const std::string p = tmp.path(name);
    TempDir::write(p, bytes);
    if (path != nullptr) *path = p;
    const int32_t fd = nXDIOOpen(p.c_str(), mode, 0);
    EXPECT_GE(fd, 0);
    return fd;
  }
  TempDir tmp;
};

// What a batch should deliver: record i's bytes at positions[i], split at
// split between head and tail at its slot.
struct Expected {
  std::vector<uint8_t> head, tail;
};
Expected expected(const std::vector<uint8_t> &file, const std::vector<int64_t> &pos, const std::vector<int32_t> &slots,
                  int32_t n, int32_t split) {
  Expected e{std::vector<uint8_t>(pos.size() * static_cast<size_t>(split)),
             std::vector<uint8_t>(pos.size() * static_cast<size_t>(n - split))};
  for (size_t i = 0; i < pos.size(); ++i) {
    const size_t k = slots.empty() ? i : static_cast<size_t>(slots[i]);
    // (An empty part has no buffer to copy into.)
    if (split > 0) std::memcpy(e.head.data() + k * split, file.data() + pos[i], static_cast<size_t>(split));
    if (n > split)
      std::memcpy(e.tail.data() + k * (n - split), file.data() + pos[i] + split, static_cast<size_t>(n - split));
  }
  return e;
}

// Reads the batch into fresh buffers (with a guard byte after each) and
// checks what came back against the file.
void expectBatch(int32_t fd, const std::vector<uint8_t> &file, const std::vector<int64_t> &pos,
                 const std::vector<int32_t> &slots, int32_t n, int32_t split) {
  const Expected want = expected(file, pos, slots, n, split);
  std::vector<uint8_t> head(want.head.size() + 1, 0xA5), tail(want.tail.size() + 1, 0xA5);
  ASSERT_EQ(nXDIOReadBatch(fd, pos.data(), slots.empty() ? nullptr : slots.data(), static_cast<int32_t>(pos.size()),
                           n, split, head.data(), tail.data()),
            static_cast<int32_t>(pos.size()));
  EXPECT_EQ(head.back(), 0xA5);
  EXPECT_EQ(tail.back(), 0xA5);
  head.pop_back();
  tail.pop_back();
  EXPECT_TRUE(head == want.head);
  EXPECT_TRUE(tail == want.tail);
}

// Batches of records of n bytes, each read whole into one array: result,
// what the call returns, and the records before it as the file holds them.
struct Refusal {
  const char *what;
  std::vector<int64_t> pos;
  int32_t result;
};
void expectRefusals(int32_t fd, const std::vector<uint8_t> &file, int32_t n, const std::vector<Refusal> &cases) {
  for (const Refusal &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> head(c.pos.size() * static_cast<size_t>(n), 0);
    EXPECT_EQ(nXDIOReadBatch(fd, c.pos.data(), nullptr, static_cast<int32_t>(c.pos.size()), n, n, head.data(), nullptr),
              c.result);
    for (int32_t i = 0; i < c.result; ++i)
      EXPECT_EQ(std::memcmp(head.data() + i * n, file.data() + c.pos[static_cast<size_t>(i)], n), 0) << i;
  }
}

std::vector<int64_t> randomPositions(size_t count, int64_t limit, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int64_t> at(0, limit);
  std::vector<int64_t> pos(count);
  for (auto &p : pos) p = at(rng);
  return pos;
}

TEST_F(FileBatchTest, DeliversExactlyTheRecordsAskedFor) {
  const std::vector<uint8_t> file = pattern(3 << 20);
  const int32_t fd = opened("records", file);
  ASSERT_GE(fd, 0);
  const int32_t n = 1000;
  std::vector<int64_t> pos = randomPositions(300, static_cast<int64_t>(file.size()) - n, 1);
  pos[7] = 0;
  pos[8] = static_cast<int64_t>(file.size()) - n;  // the last bytes of the file
  pos[9] = pos[10];                                  // one record twice
  std::vector<int32_t> slots(pos.size());
  for (size_t i = 0; i < slots.size(); ++i) slots[i] = static_cast<int32_t>(slots.size() - 1 - i);
  ASSERT_EQ(lXDIOSeek(fd, 123, XDIO_SEEK_SET), 123);
  for (int32_t split : {0, 1, 300, n}) {
    SCOPED_TRACE("split " + std::to_string(split));
    expectBatch(fd, file, pos, {}, n, split);
    expectBatch(fd, file, pos, slots, n, split);
  }
  expectBatch(fd, file, {5, 3 << 19, 17}, {}, 1, 1);  // one byte each
  // Records larger than the service's direct-read size, and more than the
  // 64 the system is asked for at a time.
  expectBatch(fd, file, randomPositions(3, static_cast<int64_t>(file.size()) - (600 << 10), 2), {}, 600 << 10, 100);
  expectBatch(fd, file, randomPositions(1000, static_cast<int64_t>(file.size()) - 40, 3), {}, 40, 40);
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_CUR), 123) << "the position does not move";
  uint8_t b[4];
  ASSERT_EQ(nXDIORead(fd, b, 4), 4);
  EXPECT_EQ(std::memcmp(b, file.data() + 123, 4), 0);
  EXPECT_EQ(nXDIOReadBatch(fd, pos.data(), nullptr, 0, n, 0, nullptr, nullptr), 0);
  EXPECT_EQ(nXDIOReadBatch(fd, pos.data(), nullptr, 5, 0, 0, nullptr, nullptr), 5);
  EXPECT_EQ(nXDIOClose(fd), 0);
}

// A descriptor open for update: the batch sees the writes it gathered.
TEST_F(FileBatchTest, AnUpdateDescriptorReadsItsOwnWrites) {
  std::vector<uint8_t> file = pattern(100000);
  const int32_t fd = opened("update", file, nullptr, XDIO_OPEN_UPDATE);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(nXDIOBuffer(fd, 1 << 20), 0);
  const std::vector<uint8_t> ones(5000, 1);
  ASSERT_EQ(lXDIOSeek(fd, 40000, XDIO_SEEK_SET), 40000);
  ASSERT_EQ(nXDIOWrite(fd, ones.data(), 5000), 5000);
  std::memcpy(file.data() + 40000, ones.data(), 5000);
  expectBatch(fd, file, {39000, 44000, 10, 41000}, {}, 1500, 700);
  EXPECT_EQ(nXDIOClose(fd), 0);
}

// Records that do not lie wholly in the file: the index of the first one;
// the records before it are delivered.  Bad arguments: -1.
TEST_F(FileBatchTest, RecordsPastTheEndAndBadArgumentsAreRefused) {
  const std::vector<uint8_t> file = pattern(10000);
  const int32_t fd = opened("short", file);
  ASSERT_GE(fd, 0);
  const int32_t n = 100;
  expectRefusals(fd, file, n, {
      {"the last record ends at the end", {50, 9900, 0}, 3},
      {"a record one byte past the end", {50, 9901, 0}, 1},
      {"a record wholly past the end", {50, 70, 20000, 10}, 2},
      {"a negative position", {-1, 50}, 0},
      {"a position past every file", {50, INT64_MAX}, 1},
      {"past the end after a chunk of 64", std::vector<int64_t>(70, 10), 70},
  });
  std::vector<int64_t> late(70, 10);
  late[66] = 9950;
  expectRefusals(fd, file, n, {{"the 67th past the end", late, 66}});

  const int64_t pos[2] = {0, 10};
  uint8_t a[200], b[200];
  EXPECT_EQ(nXDIOReadBatch(fd + 100, pos, nullptr, 2, n, 50, a, b), -1) << "not open";
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, -1, n, 50, a, b), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 2, -1, 0, a, b), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 2, n, n + 1, a, b), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 2, n, -1, a, b), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, nullptr, nullptr, 2, n, 50, a, b), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 2, n, 50, nullptr, b), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 2, n, 50, a, nullptr), -1);
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 2, n, n, a, nullptr), 2) << "no tail: none needed";
  EXPECT_EQ(nXDIOClose(fd), 0);
}

#if !defined(_WIN32)
// The file cut short (by the system, as another process would) and grown
// under a reader whose batches mapped it: the records it lost are refused,
// those it kept delivered, whether the cut leaves their pages or not.
TEST_F(FileBatchTest, AFileCutShortOrGrownUnderTheReader) {
  std::string p;
  std::vector<uint8_t> file = pattern(1 << 20);
  const int32_t fd = opened("cut", file, &p);
  ASSERT_GE(fd, 0);
  const int32_t n = 1000;
  expectBatch(fd, file, randomPositions(200, (1 << 20) - n, 4), {}, n, 10);  // maps the file
  const int64_t cut = 300000 + 123;
  ASSERT_EQ(::truncate(p.c_str(), cut), 0);
  file.resize(static_cast<size_t>(cut));
  expectRefusals(fd, file, n, {
      {"one in a page the file lost", {5000, 900000, 100}, 1},
      {"all before the new end", {5000, cut - n, 100}, 3},
      {"one in the page of the new end", {5000, cut - n + 1, 100}, 1},
      {"after the loss the file is mapped anew", {200000, cut - n}, 2},
  });
  // Grown past the length mapped: the new records are read too.
  const std::vector<uint8_t> more = pattern(50000);
  {
    std::ofstream out(p, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char *>(more.data()), static_cast<std::streamsize>(more.size()));
  }
  file.insert(file.end(), more.begin(), more.end());
  expectBatch(fd, file, {10, cut + 40000, 20000, cut - 10}, {}, n, 400);
  EXPECT_EQ(nXDIOClose(fd), 0);
}

// A system read that fails (the descriptor behind the service now names a
// directory): the batch reports its first record.
TEST_F(FileBatchTest, AFailingSystemReadFailsTheBatch) {
  std::string p;
  const std::string dir = tmp.path("dir");
  std::filesystem::create_directories(dir);
  const int32_t fd = opened("data", pattern(100000), &p);
  ASSERT_GE(fd, 0);
  const std::string want = std::filesystem::canonical(p).string();
  int native = -1;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == want) native = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(native, 0);
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::dup2(d, native), native);
  ::close(d);
  const int64_t pos[3] = {10, 5000, 70000};
  uint8_t buf[3 * 100];
  EXPECT_EQ(nXDIOReadBatch(fd, pos, nullptr, 3, 100, 100, buf, nullptr), 0);
  EXPECT_EQ(nXDIOClose(fd), 0);
}

// Pages the system does not hold (dropped before each round): the reads
// that must wait for the device give the same bytes, at random places and
// in file order.
TEST_F(FileBatchTest, PagesNotInMemoryGiveTheSameRecords) {
  std::string p;
  const std::vector<uint8_t> file = pattern(4 << 20);
  const int32_t fd = opened("cold", file, &p);
  ASSERT_GE(fd, 0);
  for (uint32_t round = 0; round < 4; ++round) {
    const int sys = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(sys, 0);
    ::fdatasync(sys);
    ::posix_fadvise(sys, 0, 0, POSIX_FADV_DONTNEED);
    ::close(sys);
    expectBatch(fd, file, randomPositions(256, (4 << 20) - 1032, 10 + round), {}, 1032, 1028);
    std::vector<int64_t> inOrder(256);  // a pass in file order, as unshuffled batches read
    for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = 44 + (round * 256 + static_cast<int64_t>(i)) * 1032;
    expectBatch(fd, file, inOrder, {}, 1032, 1028);
  }
  EXPECT_EQ(nXDIOClose(fd), 0);
}
#endif

// A tapped descriptor's batch is told to the tap, each record's head and
// tail at their offsets, and served the same.
TEST_F(FileBatchTest, ATapIsToldOfEveryRecordOfABatch) {
  const std::vector<uint8_t> file = pattern(200000);
  const int32_t fd = opened("tapped", file);
  struct Seen {
    std::vector<uint8_t> bytes;
    size_t told = 0;
    bool right = true;
    static void tap(void *ctx, int32_t at, const void *b, int32_t n) {
      auto *s = static_cast<Seen *>(ctx);
      s->told += 1;
      s->right = s->right && std::memcmp(s->bytes.data() + at, b, static_cast<size_t>(n)) == 0;
    }
  } seen{file};
  const std::vector<int64_t> pos{150000, 44, 90000, 76};
  expectBatch(fd, file, pos, {}, 32, 12);  // maps the file, where mapping is on
  ASSERT_EQ(eXDIOTapReads(fd, &Seen::tap, &seen), 0);
  expectBatch(fd, file, pos, {3, 2, 1, 0}, 32, 12);
  EXPECT_EQ(seen.told, 8u) << "a head and a tail for each of 4 records";
  EXPECT_TRUE(seen.right);
  expectBatch(fd, file, pos, {}, 32, 0);
  EXPECT_EQ(seen.told, 12u);
  ASSERT_EQ(eXDIOTapReads(fd, nullptr, nullptr), 0);
  expectBatch(fd, file, pos, {}, 32, 12);
  EXPECT_EQ(seen.told, 12u) << "untapped";
  EXPECT_EQ(nXDIOClose(fd), 0);
}

}  // namespace
