// The real file service's own positions and mappings: what a descriptor open
// for reading serves when the file changes under it, what a descriptor open
// for update reads after its own writes, how descriptors are numbered, and
// that descriptors on different threads do not disturb each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/qorv_file.h"
#if defined(__linux__)
#include <unistd.h>
#endif
#include "tests/support/temp_dir.h"

namespace {

std::vector<uint8_t> counting(size_t n, int start = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + static_cast<int>(i * 7));
  return v;
}

std::vector<uint8_t> readAt(int32_t fd, int32_t pos, int32_t n, int32_t *got) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  EXPECT_EQ(lXDIOSeek(fd, pos, XDIO_SEEK_SET), pos);
  *got = nXDIORead(fd, out.data(), n);
  out.resize(*got > 0 ? static_cast<size_t>(*got) : 0);
  return out;
}

class FileMappingTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(FileMappingTest, AReaderSeesTheFileGrowAndStopsAtItsEnd) {
  const std::string p = tmp.path("grows");
  std::vector<uint8_t> all = counting(10000);
  TempDir::write(p, std::vector<uint8_t>(all.begin(), all.begin() + 6000));
  const int32_t reader = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  ASSERT_GE(reader, 0);
  int32_t got = 0;
  EXPECT_EQ(readAt(reader, 5990, 10, &got), std::vector<uint8_t>(all.begin() + 5990, all.begin() + 6000));

  const int32_t writer = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);
  ASSERT_EQ(lXDIOSeek(writer, 0, XDIO_SEEK_END), 6000);
  ASSERT_EQ(nXDIOWrite(writer, all.data() + 6000, 4000), 4000);
  EXPECT_EQ(lXDIOSeek(reader, 0, XDIO_SEEK_END), 10000) << "the end is the file's current size";

  struct Case {
    int32_t pos, n, expect;
  } cases[] = {
      {5000, 2000, 2000},  // across the length the file had when it was opened
      {7000, 3000, 3000},  // wholly in the grown part
      {9990, 100, 10},     // across the end
      {10000, 10, 0},      // at the end
      {20000, 10, 0},      // past the end
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pos);
    const std::vector<uint8_t> bytes = readAt(reader, c.pos, c.n, &got);
    EXPECT_EQ(got, c.expect);
    if (got == c.expect && got > 0) {
      EXPECT_EQ(bytes, std::vector<uint8_t>(all.begin() + c.pos, all.begin() + c.pos + c.expect));
    }
  }
  EXPECT_EQ(lXDIOSeek(reader, 0, XDIO_SEEK_CUR), 20000) << "a read at the end does not move";

  // Bytes overwritten through another descriptor show in the reader.
  const uint8_t changed[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(lXDIOSeek(writer, 100, XDIO_SEEK_SET), 100);
  ASSERT_EQ(nXDIOWrite(writer, changed, 3), 3);
  EXPECT_EQ(readAt(reader, 100, 3, &got), std::vector<uint8_t>(changed, changed + 3));
  EXPECT_EQ(nXDIOClose(writer), 0);
  EXPECT_EQ(nXDIOClose(reader), 0);
}

TEST_F(FileMappingTest, AnUpdateDescriptorReadsItsOwnWrites) {
  const std::string p = tmp.path("update");
  const std::vector<uint8_t> before = counting(100000);
  TempDir::write(p, before);
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);
  ASSERT_GE(fd, 0);
  // Small sequential reads: the bytes after them are read ahead.
  uint8_t rec[100];
  for (int i = 0; i < 5; ++i) ASSERT_EQ(nXDIORead(fd, rec, 100), 100);
  ASSERT_EQ(std::memcmp(rec, before.data() + 400, 100), 0);

  // A write into bytes that were read ahead replaces them for later reads.
  const std::vector<uint8_t> ones(50, 1), twos(50, 2);
  ASSERT_EQ(nXDIOWrite(fd, twos.data(), 50), 50);  // at 500
  ASSERT_EQ(lXDIOSeek(fd, 450, XDIO_SEEK_SET), 450);
  ASSERT_EQ(nXDIORead(fd, rec, 100), 100);
  EXPECT_EQ(std::memcmp(rec, before.data() + 450, 50), 0);
  EXPECT_EQ(std::memcmp(rec + 50, twos.data(), 50), 0);

  // A read right after a write continues after it.
  ASSERT_EQ(lXDIOSeek(fd, 300, XDIO_SEEK_SET), 300);
  ASSERT_EQ(nXDIOWrite(fd, ones.data(), 50), 50);
  ASSERT_EQ(nXDIORead(fd, rec, 100), 100);
  EXPECT_EQ(std::memcmp(rec, before.data() + 350, 100), 0);
  int32_t got = 0;
  EXPECT_EQ(readAt(fd, 300, 50, &got), ones);

  // Appending and reading back through the same descriptor.
  ASSERT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_END), 100000);
  ASSERT_EQ(nXDIOWrite(fd, ones.data(), 50), 50);
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_END), 100050);
  EXPECT_EQ(readAt(fd, 100000, 100, &got), ones);
  EXPECT_EQ(nXDIOClose(fd), 0);
}

bool mappingOn() {
  const char *off = std::getenv("QORV_FILE_NO_MMAP");
  return off == nullptr || off[0] == '\0' || std::strcmp(off, "0") == 0;
}

// Within the process, a read on any descriptor sees the last write,
// truncation or re-creation made through any other descriptor of the file,
// whatever its read-ahead buffer or mapping held.
TEST_F(FileMappingTest, EveryReadSeesTheLastChangeMadeThroughAnyDescriptor) {
  const std::string p = tmp.path("shared");
  const std::vector<uint8_t> before = counting(200000);
  TempDir::write(p, before);
  const int32_t update = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);
  const int32_t reader = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  const int32_t writer = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);
  ASSERT_GE(update, 0);
  ASSERT_GE(reader, 0);
  ASSERT_GE(writer, 0);
  int32_t got = 0;
  for (int32_t fd : {update, reader}) {  // two sequential reads: the bytes after them are read ahead
    ASSERT_EQ(readAt(fd, 0, 100, &got), std::vector<uint8_t>(before.begin(), before.begin() + 100));
    ASSERT_EQ(nXDIORead(fd, std::vector<uint8_t>(100).data(), 100), 100);
  }
  const std::vector<uint8_t> ones(50, 1), twos(50, 2);
  ASSERT_EQ(lXDIOSeek(writer, 200, XDIO_SEEK_SET), 200);
  ASSERT_EQ(nXDIOWrite(writer, ones.data(), 50), 50);
  for (int32_t fd : {update, reader}) {
    SCOPED_TRACE(fd == update ? "update descriptor" : "read-only descriptor");
    std::vector<uint8_t> next(100);
    ASSERT_EQ(nXDIORead(fd, next.data(), 100), 100) << "the next sequential read";
    EXPECT_EQ(std::vector<uint8_t>(next.begin(), next.begin() + 50), ones);
  }
  ASSERT_EQ(lXDIOSeek(writer, 150, XDIO_SEEK_SET), 150);
  ASSERT_EQ(nXDIOWrite(writer, twos.data(), 50), 50);
  for (int32_t fd : {update, reader}) {
    SCOPED_TRACE(fd == update ? "update descriptor" : "read-only descriptor");
    const std::vector<uint8_t> back = readAt(fd, 140, 70, &got);  // a seek back inside the buffer
    ASSERT_EQ(got, 70);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 10), std::vector<uint8_t>(before.begin() + 140, before.begin() + 150));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 10, back.begin() + 60), twos);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 60, back.end()), std::vector<uint8_t>(ones.begin(), ones.begin() + 10));
  }

  // Recreated through a third descriptor, shorter, with other bytes.  Windows
  // refuses to cut a mapped file, so the mapped reader goes first there.
#if defined(_WIN32)
  const bool readerStays = !mappingOn();
  if (!readerStays) {
    EXPECT_EQ(nXDIOClose(reader), 0);
  }
#else
  const bool readerStays = true;
#endif
  const int32_t creator = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  ASSERT_GE(creator, 0);
  const std::vector<uint8_t> after = counting(1000, 5);
  ASSERT_EQ(nXDIOWrite(creator, after.data(), 1000), 1000);
  struct Case {
    int32_t pos, n, expect;
  } cases[] = {
      {300, 100, 100},  // inside what was buffered
      {950, 100, 50},   // across the new end, in the page that holds it
      {1000, 10, 0},    // at the new end
      {150000, 10, 0},  // far past it
  };
  for (int32_t fd : {update, reader}) {
    if (fd == reader && !readerStays) continue;
    SCOPED_TRACE(fd == update ? "update descriptor" : "read-only descriptor");
    for (const Case &c : cases) {
      SCOPED_TRACE(c.pos);
      const std::vector<uint8_t> bytes = readAt(fd, c.pos, c.n, &got);
      EXPECT_EQ(got, c.expect);
      if (got == c.expect) {
        EXPECT_EQ(bytes, std::vector<uint8_t>(after.begin() + c.pos, after.begin() + c.pos + c.expect));
      }
    }
  }
  for (int32_t fd : {update, writer, creator}) EXPECT_EQ(nXDIOClose(fd), 0);
  if (readerStays) {
    EXPECT_EQ(nXDIOClose(reader), 0);
  }
}

// Large reads take other routes depending on where the destination lies
// against the file offset; every route delivers the same bytes and stops at
// the end of the file.
TEST_F(FileMappingTest, LargeReadsDeliverTheSameBytesWhereverTheyLand) {
  const std::string p = tmp.path("large");
  const std::vector<uint8_t> all = counting(3u << 20, 3);
  TempDir::write(p, all);
  std::vector<uint8_t> dest((3u << 20) + 8192);
  for (int32_t mode : {XDIO_OPEN_READ, XDIO_OPEN_UPDATE})
    for (int32_t at : {0, 44, 4095})
      for (size_t shift : {0, 1, 4, 16, 31, 32, 2048}) {
        SCOPED_TRACE("mode " + std::to_string(mode) + " at " + std::to_string(at) + " shift " + std::to_string(shift));
        const int32_t fd = nXDIOOpen(p.c_str(), mode, 0);
        ASSERT_GE(fd, 0);
        // Land the copy `shift` bytes past the file offset, modulo a page.
        const uintptr_t base = reinterpret_cast<uintptr_t>(dest.data());
        uint8_t *to = dest.data() + ((static_cast<uintptr_t>(at) + shift - base) & 4095);
        const int32_t want = (2 << 20) + 123;
        ASSERT_EQ(lXDIOSeek(fd, at, XDIO_SEEK_SET), at);
        ASSERT_EQ(nXDIORead(fd, to, want), want);
        EXPECT_EQ(std::memcmp(to, all.data() + at, static_cast<size_t>(want)), 0);
        const int32_t rest = static_cast<int32_t>(all.size()) - at - want;
        EXPECT_EQ(nXDIORead(fd, to, 3 << 20), rest) << "up to the end";
        EXPECT_EQ(std::memcmp(to, all.data() + at + want, static_cast<size_t>(rest)), 0);
        EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_CUR), static_cast<int32_t>(all.size()));
        EXPECT_EQ(nXDIOClose(fd), 0);
      }
}

TEST_F(FileMappingTest, DescriptorsAreTheLowestFreeNumbers) {
  const std::string p = tmp.path("numbers");
  TempDir::write(p, counting(10));
  const int32_t a = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  const int32_t b = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  const int32_t c = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  EXPECT_EQ(a, 0) << "nothing else is open, so the first descriptor is 0";
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
  EXPECT_EQ(nXDIOClose(b), 0);
  EXPECT_LT(nXDIOOpen(tmp.path("missing").c_str(), XDIO_OPEN_READ, 0), 0);
  const int32_t again = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  EXPECT_EQ(again, b);
  uint8_t byte = 0;
  EXPECT_EQ(nXDIORead(a, &byte, 1), 1) << "descriptor 0 works like any other";
  EXPECT_EQ(nXDIOClose(a), 0);
  EXPECT_EQ(nXDIOClose(again), 0);
  EXPECT_EQ(nXDIOClose(c), 0);
  EXPECT_EQ(nXDIORead(a, &byte, 1), -1);
  EXPECT_EQ(nXDIOClose(INT32_MAX), -1);
}

TEST_F(FileMappingTest, ThreadsUseTheirOwnDescriptorsSideBySide) {
  constexpr int kThreads = 8;
  std::vector<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    paths.push_back(tmp.path("thread" + std::to_string(t)));
    TempDir::write(paths.back(), counting(5000, t));
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::vector<uint8_t> want = counting(5000, t);
      for (int round = 0; round < 200; ++round) {
        const int32_t mode = round % 2 ? XDIO_OPEN_UPDATE : XDIO_OPEN_READ;
        const int32_t fd = nXDIOOpen(paths[static_cast<size_t>(t)].c_str(), mode, 0);
        uint8_t buf[600];
        const int32_t at = (round * 37) % 4000;
        const bool ok = fd >= 0 && lXDIOSeek(fd, at, XDIO_SEEK_SET) == at && nXDIORead(fd, buf, 600) == 600 &&
                        std::memcmp(buf, want.data() + at, 600) == 0 && nXDIOClose(fd) == 0;
        if (!ok) ++failures[static_cast<size_t>(t)];
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

#if defined(__linux__)
// Whether the process maps path now, from the kernel's list of mappings.
bool mapped(const std::string &path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// Reads in sequence from the start (a set-up's pass, also one that skips a
// little between reads) go through the buffer; the first read elsewhere
// maps a reader's non-empty file, and close unmaps.
TEST_F(FileMappingTest, OnlyReadersOfNonEmptyFilesMapOnceReadOutOfSequenceAndCloseUnmaps) {
  const bool mapping = mappingOn();
  const std::string full = tmp.path("full"), empty = tmp.path("empty");
  const std::vector<uint8_t> all = counting(100000);
  TempDir::write(full, all);
  TempDir::write(empty, {});
  struct Case {
    const std::string &path;
    int32_t mode;
    bool maps;
  } cases[] = {
      {full, XDIO_OPEN_READ, mapping},
      {full, XDIO_OPEN_UPDATE, false},
      {empty, XDIO_OPEN_READ, false},
  };
  unsigned char buf[20];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " in mode " + std::to_string(c.mode));
    const bool hasBytes = c.path == full;
    const int32_t fd = nXDIOOpen(c.path.c_str(), c.mode, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(mapped(c.path)) << "opened";
    EXPECT_EQ(nXDIORead(fd, buf, 10), hasBytes ? 10 : 0);
    EXPECT_EQ(nXDIORead(fd, buf, 10), hasBytes ? 10 : 0);
    for (int32_t at = 1000; at < 60000; at += 6000) {  // skips of a few KB
      ASSERT_EQ(lXDIOSeek(fd, at, XDIO_SEEK_SET), at);
      ASSERT_EQ(nXDIORead(fd, buf, 20), hasBytes ? 20 : 0);
      if (hasBytes) {
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), std::vector<uint8_t>(all.begin() + at, all.begin() + at + 20));
      }
    }
    EXPECT_FALSE(mapped(c.path)) << "read in sequence from the start";
    ASSERT_EQ(lXDIOSeek(fd, 50, XDIO_SEEK_SET), 50);
    ASSERT_EQ(nXDIORead(fd, buf, 20), hasBytes ? 20 : 0);
    if (hasBytes) {
      EXPECT_EQ(std::vector<uint8_t>(buf, buf + 20), std::vector<uint8_t>(all.begin() + 50, all.begin() + 70));
    }
    EXPECT_EQ(mapped(c.path), c.maps) << "read elsewhere";
    EXPECT_EQ(nXDIOClose(fd), 0);
    EXPECT_FALSE(mapped(c.path)) << "closed: nothing stays mapped";
  }
}

// A tap is told of every read's bytes at their offsets, on every route (in
// sequence through the buffer, elsewhere, a large read, a read cut short
// at the end); a mapped reader stops serving from its mapping while tapped
// and maps again at a read elsewhere after the tap is removed.
TEST_F(FileMappingTest, ATapSeesEveryReadAndTheMappingComesBackAfterIt) {
  const bool mapping = mappingOn();
  const std::string p = tmp.path("tapped");
  const std::vector<uint8_t> all = counting(600000);
  TempDir::write(p, all);
  struct Seen {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> reads;
    static void tap(void *ctx, int32_t at, const void *bytes, int32_t n) {
      const auto *b = static_cast<const uint8_t *>(bytes);
      static_cast<Seen *>(ctx)->reads.push_back({at, std::vector<uint8_t>(b, b + n)});
    }
  } seen;
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(300000);
  ASSERT_EQ(lXDIOSeek(fd, 100000, XDIO_SEEK_SET), 100000);
  ASSERT_EQ(nXDIORead(fd, buf.data(), 10), 10);  // elsewhere (past a skip the buffer serves): maps
  EXPECT_EQ(mapped(p), mapping);
  ASSERT_EQ(eXDIOTapReads(fd, &Seen::tap, &seen), 0);
  EXPECT_FALSE(mapped(p)) << "tapped";
  struct Read {
    int32_t at, n, got;
  } const reads[] = {{0, 44, 44}, {44, 100, 100}, {144, 100, 100}, {5000, 8, 8}, {10, 300000, 300000},
                     {599990, 100, 10}, {600000, 10, 0}};
  for (const Read &r : reads) {
    ASSERT_EQ(lXDIOSeek(fd, r.at, XDIO_SEEK_SET), r.at);
    ASSERT_EQ(nXDIORead(fd, buf.data(), r.n), r.got) << r.at;
  }
  EXPECT_FALSE(mapped(p)) << "read elsewhere while tapped";
  ASSERT_EQ(eXDIOTapReads(fd, nullptr, nullptr), 0);
  ASSERT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_SET), 0);
  ASSERT_EQ(nXDIORead(fd, buf.data(), 10), 10);  // no tap any more
  EXPECT_EQ(mapped(p), mapping) << "read elsewhere after the tap";
  ASSERT_EQ(seen.reads.size(), 6u) << "an empty read is not told";
  for (size_t i = 0; i < seen.reads.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.reads[i].first, reads[i].at);
    EXPECT_EQ(seen.reads[i].second,
              std::vector<uint8_t>(all.begin() + reads[i].at, all.begin() + reads[i].at + reads[i].got));
  }
  EXPECT_EQ(nXDIOClose(fd), 0);
  EXPECT_EQ(eXDIOTapReads(fd, &Seen::tap, &seen), -1) << "closed";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int32_t piped = nXDIOOpen(("/proc/self/fd/" + std::to_string(fds[0])).c_str(), XDIO_OPEN_READ, 0);
  ASSERT_GE(piped, 0);
  EXPECT_EQ(eXDIOTapReads(piped, &Seen::tap, &seen), -1) << "not a regular file";
  EXPECT_EQ(nXDIOClose(piped), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

// Resident kB of the process's mappings of path (/proc/self/smaps).
int64_t residentKb(const std::string &path) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  int64_t kb = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(' ') > line.find('-'))
      inside = line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0;
    else if (inside && line.compare(0, 4, "Rss:") == 0)
      kb += std::stoll(line.substr(4));
  }
  return kb;
}

// A pass in sequence over a file that a read elsewhere has mapped is read
// through the buffer, not the mapping (which is read at random places, with
// no read-ahead): it leaves next to none of the file's pages mapped.
TEST_F(FileMappingTest, APassInSequenceLeavesTheMappingAlone) {
  if (!mappingOn()) GTEST_SKIP() << "mapping is off";
  const std::string p = tmp.path("pass");
  const std::vector<uint8_t> all = counting(32 << 20);
  TempDir::write(p, all);
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  ASSERT_GE(fd, 0);
  int32_t got = 0;
  EXPECT_EQ(readAt(fd, 5 << 20, 100, &got), std::vector<uint8_t>(all.begin() + (5 << 20), all.begin() + (5 << 20) + 100));
  ASSERT_TRUE(mapped(p));
  ASSERT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_SET), 0);
  std::vector<uint8_t> back(all.size());
  for (size_t at = 0; at < back.size(); at += 4000) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(4000, back.size() - at));
    ASSERT_EQ(nXDIORead(fd, back.data() + at, n), n) << at;
  }
  EXPECT_TRUE(back == all);
  // (The system may map a few of its large pages where the pass starts.)
  EXPECT_LT(residentKb(p), 8 << 10) << "kB of 32 MB read in sequence";
  EXPECT_EQ(nXDIOClose(fd), 0);
}
#endif

#if defined(_WIN32)
// Windows refuses to cut a file that is mapped: while a reader has the file
// mapped, a writer that recreates it fails; with mapping off it succeeds.
TEST_F(FileMappingTest, AMappedFileCannotBeRecreatedWhileOpen) {
  const bool mapping = mappingOn();
  const std::string p = tmp.path("held");
  TempDir::write(p, counting(100));
  const int32_t reader = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  ASSERT_GE(reader, 0);
  const int32_t writer = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  EXPECT_EQ(writer >= 0, !mapping);
  if (writer >= 0) nXDIOClose(writer);
  EXPECT_EQ(nXDIOClose(reader), 0);
  const int32_t after = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  EXPECT_GE(after, 0) << "closed: the file can be recreated";
  nXDIOClose(after);
}
#endif

}  // namespace
