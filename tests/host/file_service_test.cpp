// The real file service on real files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/qorv_file.h"
#include "tests/support/temp_dir.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

class FileServiceTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(FileServiceTest, ModesOpenExistingKeepOrEmpty) {
  const std::string p = tmp.path("modes");
  EXPECT_LT(nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0), 0) << "mode 0 needs an existing file";

  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);  // creates the missing file
  ASSERT_GE(fd, 0);
  EXPECT_EQ(nXDIOWrite(fd, "abcdef", 6), 6);
  EXPECT_EQ(nXDIOClose(fd), 0);

  fd = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);  // keeps the contents
  char buf[8] = {};
  EXPECT_EQ(nXDIORead(fd, buf, 8), 6) << "a read stops at the end of the file";
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  EXPECT_EQ(nXDIOClose(fd), 0);

  fd = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  EXPECT_EQ(nXDIOWrite(fd, "x", 1), -1) << "mode 0 is read only";
  EXPECT_EQ(nXDIOClose(fd), 0);

  fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);  // starts empty
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_END), 0);
  EXPECT_EQ(nXDIOClose(fd), 0);
  EXPECT_TRUE(TempDir::read(p).empty());

  EXPECT_LT(nXDIOOpen(p.c_str(), 3, 0), 0);
  EXPECT_LT(nXDIOOpen(nullptr, XDIO_OPEN_READ, 0), 0);
}

TEST_F(FileServiceTest, BytesAreNeverTranslated) {
  const std::string p = tmp.path("binary");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  ASSERT_EQ(nXDIOWrite(fd, all.data(), 256), 256);
  nXDIOClose(fd);
  EXPECT_EQ(TempDir::read(p), all);  // no CR inserted before LF, no stop at 0x1A
  fd = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  std::vector<uint8_t> back(256);
  EXPECT_EQ(nXDIORead(fd, back.data(), 256), 256);
  EXPECT_EQ(back, all);
  nXDIOClose(fd);
}

TEST_F(FileServiceTest, SeeksStayInsideTheSigned32BitRange) {
  const std::string p = tmp.path("seek");
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  ASSERT_EQ(nXDIOWrite(fd, "0123456789", 10), 10);
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_CUR), 10);
  EXPECT_EQ(lXDIOSeek(fd, 4, XDIO_SEEK_SET), 4);
  EXPECT_EQ(lXDIOSeek(fd, -2, XDIO_SEEK_CUR), 2);
  EXPECT_EQ(lXDIOSeek(fd, -3, XDIO_SEEK_END), 7);
  // Refused targets leave the position where it was.
  EXPECT_EQ(lXDIOSeek(fd, -1, XDIO_SEEK_SET), -1);
  EXPECT_EQ(lXDIOSeek(fd, -8, XDIO_SEEK_CUR), -1);
  EXPECT_EQ(lXDIOSeek(fd, INT32_MAX, XDIO_SEEK_END), -1);
  EXPECT_EQ(lXDIOSeek(fd, 0, 3), -1);
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_CUR), 7);
  EXPECT_EQ(lXDIOSeek(fd, INT32_MAX, XDIO_SEEK_SET), INT32_MAX) << "the last position is allowed";
  nXDIOClose(fd);
}

TEST_F(FileServiceTest, BadCountsAndDescriptorsAreRefused) {
  const std::string p = tmp.path("bad");
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  char c = 0;
  EXPECT_EQ(nXDIORead(fd, &c, -1), -1);
  EXPECT_EQ(nXDIOWrite(fd, &c, -1), -1);
  EXPECT_EQ(nXDIORead(fd, nullptr, 1), -1);
  EXPECT_EQ(nXDIOWrite(fd, &c, 0), 0);
  EXPECT_EQ(nXDIORead(fd, &c, 0), 0);
  EXPECT_EQ(nXDIOClose(fd), 0);
  EXPECT_EQ(nXDIOClose(fd), -1) << "a descriptor closes once";
  EXPECT_EQ(nXDIORead(fd, &c, 1), -1);
  EXPECT_EQ(nXDIOClose(-1), -1);
  EXPECT_EQ(lXDIOSeek(-1, 0, XDIO_SEEK_SET), -1);
}

TEST_F(FileServiceTest, AFailedOpenGivesExactlyMinusOne) {
  const std::string missing = tmp.path("missing");
  const std::string dir = tmp.path("dir");
  std::filesystem::create_directories(dir);
  const struct {
    const char *what;
    const char *path;
    int32_t mode;
  } cases[] = {
      {"missing file, read mode", missing.c_str(), XDIO_OPEN_READ},
      {"a directory, update mode", dir.c_str(), XDIO_OPEN_UPDATE},
      {"a directory, create mode", dir.c_str(), XDIO_OPEN_CREATE},
      {"mode 3", missing.c_str(), 3},
      {"mode -1", missing.c_str(), -1},
      {"null path", nullptr, XDIO_OPEN_READ},
  };
  for (const auto &c : cases) EXPECT_EQ(nXDIOOpen(c.path, c.mode, 0), -1) << c.what;
}

// Numbers past the first few hundred live in further tables: each names its
// own state, freed numbers are handed out again lowest first, and a number
// beyond any handed out names nothing.
TEST_F(FileServiceTest, MoreThanAThousandDescriptorsAtOnce) {
  const std::string p = tmp.path("many");
  TempDir::write(p, std::vector<uint8_t>(2000, 7));
#if !defined(_WIN32)
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1200 && lim.rlim_max >= 1200) {
    lim.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
#endif
  constexpr int32_t kOpen = 1100;
  std::vector<int32_t> fds;
  for (int32_t i = 0; i < kOpen; ++i) {
    fds.push_back(nXDIOOpen(p.c_str(), i % 2 ? XDIO_OPEN_UPDATE : XDIO_OPEN_READ, 0));
    ASSERT_EQ(fds.back(), i) << "nothing else is open: the numbers run from 0";
    ASSERT_EQ(lXDIOSeek(fds.back(), i, XDIO_SEEK_SET), i);
  }
  for (int32_t i = 0; i < kOpen; ++i) ASSERT_EQ(lXDIOSeek(fds[static_cast<size_t>(i)], 0, XDIO_SEEK_CUR), i);
  uint8_t byte = 0;
  EXPECT_EQ(nXDIORead(fds[1050], &byte, 1), 1);
  EXPECT_EQ(byte, 7);
  for (int32_t gone : {1050, 300, 1099}) EXPECT_EQ(nXDIOClose(gone), 0);
  for (int32_t again : {300, 1050, 1099}) EXPECT_EQ(nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0), again);
  EXPECT_EQ(lXDIOSeek(1050, 0, XDIO_SEEK_CUR), 0) << "a reused number starts afresh";
  for (int32_t never : {kOpen, 5000, (1 << 20) + 3, INT32_MAX}) {
    SCOPED_TRACE(never);
    EXPECT_EQ(nXDIORead(never, &byte, 1), -1);
    EXPECT_EQ(nXDIOWrite(never, &byte, 1), -1);
    EXPECT_EQ(lXDIOSeek(never, 0, XDIO_SEEK_SET), -1);
    EXPECT_EQ(nXDIOClose(never), -1);
  }
  for (int32_t fd : fds) EXPECT_EQ(nXDIOClose(fd), 0);
}

TEST_F(FileServiceTest, OneByteStepsAndEmptyTransfersKeepThePosition) {
  const std::string p = tmp.path("steps");
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  ASSERT_EQ(nXDIOWrite(fd, "0123456789", 10), 10);
  EXPECT_EQ(lXDIOSeek(fd, 3, XDIO_SEEK_SET), 3);
  EXPECT_EQ(lXDIOSeek(fd, 1, XDIO_SEEK_CUR), 4) << "a relative step forward";
  char c = 0;
  EXPECT_EQ(nXDIORead(fd, &c, 1), 1);
  EXPECT_EQ(c, '4');
  // Inside a file with data to spare, an empty read reads nothing.
  char none[2] = {'x', 'x'};
  EXPECT_EQ(nXDIORead(fd, none, 0), 0);
  EXPECT_EQ(none[0], 'x');
  EXPECT_EQ(nXDIOWrite(fd, "y", 0), 0);
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_CUR), 5);
  EXPECT_EQ(nXDIORead(fd, &c, 1), 1);
  EXPECT_EQ(c, '5');
  EXPECT_EQ(lXDIOSeek(fd, 1, XDIO_SEEK_END), 11) << "past the end is a position too";
  EXPECT_EQ(nXDIOClose(fd), 0);
}

#if !defined(_WIN32)
// The process's file mode creation mask applies to what the service creates.
TEST_F(FileServiceTest, CreatedFilesAreReadableAndWritableByAllLessTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    for (int32_t mode : {XDIO_OPEN_UPDATE, XDIO_OPEN_CREATE}) {
      const std::string p = tmp.path("perm" + std::to_string(mask) + "_" + std::to_string(mode));
      const mode_t old = umask(mask);
      const int32_t fd = nXDIOOpen(p.c_str(), mode, 0);
      umask(old);
      ASSERT_GE(fd, 0);
      nXDIOClose(fd);
      struct stat st;
      ASSERT_EQ(stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << "umask " << mask << ", mode " << mode;
    }
  }
}

// The first open of a process whose standard input is closed gets descriptor
// 0, which must serve like any other.
TEST_F(FileServiceTest, DescriptorZeroIsAnOrdinaryDescriptor) {
  const std::string p = tmp.path("zero");
  const int savedStdin = dup(0);
  ASSERT_GE(savedStdin, 0);
  close(0);
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  char buf[3] = {};
  const int32_t wrote = nXDIOWrite(fd, "abc", 3);
  const int32_t moved = lXDIOSeek(fd, 1, XDIO_SEEK_SET);
  const int32_t read = nXDIORead(fd, buf, 2);
  const int32_t end = lXDIOSeek(fd, 0, XDIO_SEEK_END);
  const int32_t closed = nXDIOClose(fd);
  dup2(savedStdin, 0);
  close(savedStdin);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(wrote, 3);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_EQ(end, 3);
  EXPECT_EQ(closed, 0);
}

// A pipe hands data over in pieces, so one read call returns part of what was
// asked for; the service must go on until it has the whole count.
TEST_F(FileServiceTest, ReadsContinueAcrossPartialSystemReads) {
  const std::string p = tmp.path("fifo");
  ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
  std::atomic<bool> readerOpen{false};
  std::thread writer([&] {
    int32_t w = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);
    while (!readerOpen) std::this_thread::yield();  // data must not outlive both ends
    for (int i = 0; i < 8; ++i) {
      uint8_t piece[100];
      for (int k = 0; k < 100; ++k) piece[k] = static_cast<uint8_t>(i);
      nXDIOWrite(w, piece, 100);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    nXDIOClose(w);
  });
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);  // waits for the writer's open
  readerOpen = true;
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> buf(800);
  EXPECT_EQ(nXDIORead(fd, buf.data(), 800), 800);
  EXPECT_EQ(buf[799], 7);
  uint8_t more;
  EXPECT_EQ(nXDIORead(fd, &more, 1), 0) << "the writer has closed: end of file";
  nXDIOClose(fd);
  writer.join();
}

// Pipes have no position: every seek and position query fails, and the pipe
// still reads.  A seekable device takes any seek inside the 32-bit range and
// reports the target, while a position query reports the system's position
// (always 0 for /dev/zero).
TEST_F(FileServiceTest, SeeksOnAPipeFailAndOnADeviceReportTheTarget) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "0123456789", 10), 10);
  const int32_t pipeFd = nXDIOOpen(("/dev/fd/" + std::to_string(ends[0])).c_str(), XDIO_OPEN_READ, 0);
  const int32_t zero = nXDIOOpen("/dev/zero", XDIO_OPEN_READ, 0);
  ASSERT_GE(pipeFd, 0);
  ASSERT_GE(zero, 0);
  const struct {
    int32_t fd, offset, origin, expect;
  } cases[] = {
      {pipeFd, 0, XDIO_SEEK_CUR, -1}, {pipeFd, 0, XDIO_SEEK_SET, -1}, {pipeFd, 4, XDIO_SEEK_SET, -1},
      {pipeFd, 0, XDIO_SEEK_END, -1}, {pipeFd, 2, XDIO_SEEK_CUR, -1},
      {zero, 100, XDIO_SEEK_SET, 100}, {zero, 0, XDIO_SEEK_CUR, 0},   {zero, 5, XDIO_SEEK_CUR, 5},
      {zero, 7, XDIO_SEEK_END, 7},     {zero, -5, XDIO_SEEK_SET, -1}, {zero, -6, XDIO_SEEK_CUR, -1},
      {zero, INT32_MAX, XDIO_SEEK_SET, INT32_MAX},                    {zero, 0, 3, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lXDIOSeek(c.fd, c.offset, c.origin), c.expect)
        << (c.fd == pipeFd ? "pipe" : "/dev/zero") << ", offset " << c.offset << ", origin " << c.origin;
  char buf[10] = {};
  EXPECT_EQ(nXDIORead(pipeFd, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(nXDIORead(zero, buf, 10), 10);
  EXPECT_EQ(buf[9], 0);
  EXPECT_EQ(nXDIOClose(pipeFd), 0);
  EXPECT_EQ(nXDIOClose(zero), 0);
  close(ends[0]);
  close(ends[1]);
}

void onAlarm(int) {}

// A write larger than a pipe holds, to a reader that drains it slowly, while
// signals interrupt the writer: the system takes it in pieces, and the
// service goes on until every byte is through, in order.
TEST_F(FileServiceTest, AWriteToAPipeIsContinuedAcrossShortSystemWrites) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onAlarm;  // no SA_RESTART: an interrupted write returns what it took
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const int32_t fd = nXDIOOpen(("/dev/fd/" + std::to_string(ends[1])).c_str(), XDIO_OPEN_UPDATE, 0);
  ASSERT_GE(fd, 0);
  constexpr int32_t kBytes = 1 << 20;
  std::vector<uint8_t> out(kBytes), in;
  for (int32_t i = 0; i < kBytes; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + i / 4093);
  std::atomic<bool> done{false};
  const pthread_t writerThread = pthread_self();
  std::thread reader([&] {
    std::vector<uint8_t> piece(16384);
    while (static_cast<int32_t>(in.size()) < kBytes) {
      pthread_kill(writerThread, SIGUSR1);
      const ssize_t got = read(ends[0], piece.data(), piece.size());
      if (got <= 0) break;
      in.insert(in.end(), piece.begin(), piece.begin() + got);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  EXPECT_EQ(nXDIOWrite(fd, out.data(), kBytes), kBytes);
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(in, out);
  EXPECT_EQ(nXDIOClose(fd), 0);
  sigaction(SIGUSR1, &old, nullptr);
  close(ends[0]);
  close(ends[1]);
}

#if defined(__linux__)
// The system's descriptor behind the only service descriptor open on path.
int nativeFdOf(const std::string &path) {
  const std::string want = std::filesystem::canonical(path).string();
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == want) return std::stoi(e.path().filename().string());
  }
  return -1;
}

// A system read that fails (the descriptor behind the service now names a
// directory) fails the request, whichever route it takes.
TEST_F(FileServiceTest, AFailingSystemReadGivesMinusOneOnEveryRoute) {
  const std::string p = tmp.path("data"), dir = tmp.path("dir");
  TempDir::write(p, std::vector<uint8_t>(3 << 20, 1));
  std::filesystem::create_directories(dir);
  std::vector<uint8_t> dest((3 << 20) + 8192);
  const struct {
    const char *route;
    int32_t mode, at, n;
    size_t shift;  // where the destination lies past the position, modulo a page
    bool readFirst;
  } cases[] = {
      {"direct (mode 0, a large read)", XDIO_OPEN_READ, 0, 300 << 10, 0, false},
      {"bounced (a read of 1 MB landing 16 bytes past)", XDIO_OPEN_READ, 0, 2 << 20, 16, false},
      {"bounced, update mode", XDIO_OPEN_UPDATE, 0, 2 << 20, 16, false},
      {"direct, update mode", XDIO_OPEN_UPDATE, 0, 2 << 20, 0, false},
      {"one read away from the last", XDIO_OPEN_UPDATE, 5000, 100, 0, false},
      {"a sequential read that would fill the buffer", XDIO_OPEN_UPDATE, 100, 100, 0, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.route);
    const int32_t fd = nXDIOOpen(p.c_str(), c.mode, 0);
    ASSERT_GE(fd, 0);
    uint8_t first[100];
    if (c.readFirst) {
      ASSERT_EQ(nXDIORead(fd, first, 100), 100);  // at 0; the next read at 100 is sequential
    }
    const int native = nativeFdOf(p);
    ASSERT_GE(native, 0);
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(dup2(d, native), native);
    close(d);
    const uintptr_t base = reinterpret_cast<uintptr_t>(dest.data());
    uint8_t *to = dest.data() + ((static_cast<uintptr_t>(c.at) + c.shift - base) & 4095);
    ASSERT_EQ(lXDIOSeek(fd, c.at, XDIO_SEEK_SET), c.at);
    EXPECT_EQ(nXDIORead(fd, to, c.n), -1);
    EXPECT_EQ(nXDIOClose(fd), 0);
  }
  // A stream read that fails: a directory opened for reading.
  const int32_t fd = nXDIOOpen(dir.c_str(), XDIO_OPEN_READ, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(nXDIORead(fd, dest.data(), 10), -1);
  EXPECT_EQ(nXDIOClose(fd), 0);
}

// Write combining: small writes in sequence gather and reach the file at a
// flush, a read or a seek to the end through the descriptor, a write
// elsewhere, and the close; other descriptors see them only then.
TEST_F(FileServiceTest, CombinedWritesReachTheFileWhenTheyMust) {
  const std::string p = tmp.path("combined");
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(nXDIOBuffer(fd, 1 << 16), 0);
  std::vector<uint8_t> want;
  for (int i = 0; i < 1000; ++i) {  // 12,000 bytes: one buffer
    uint8_t piece[12];
    std::memset(piece, i & 0xff, sizeof piece);
    ASSERT_EQ(nXDIOWrite(fd, piece, 12), 12);
    want.insert(want.end(), piece, piece + 12);
  }
  EXPECT_EQ(std::filesystem::file_size(p), 0u) << "gathered, not yet written";
  EXPECT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_END), 12000) << "the end counts what is held";
  EXPECT_EQ(std::filesystem::file_size(p), 12000u);
  ASSERT_EQ(nXDIOWrite(fd, "tail", 4), 4);
  // A write elsewhere (a header at 0) sends what is held first.
  ASSERT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_SET), 0);
  ASSERT_EQ(nXDIOWrite(fd, "HEAD", 4), 4);
  want.insert(want.end(), {'t', 'a', 'i', 'l'});
  std::memcpy(want.data(), "HEAD", 4);
  char back[4];
  ASSERT_EQ(nXDIORead(fd, back, 4), 4) << "a read through the descriptor sees what it wrote";
  EXPECT_EQ(std::memcmp(back, want.data() + 4, 4), 0);
  // A write as large as the buffer goes straight to the system.
  std::vector<uint8_t> big(1 << 16, 7);
  ASSERT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_END), 12004);
  ASSERT_EQ(nXDIOWrite(fd, big.data(), static_cast<int32_t>(big.size())), static_cast<int32_t>(big.size()));
  want.insert(want.end(), big.begin(), big.end());
  ASSERT_EQ(nXDIOWrite(fd, "z", 1), 1);
  want.push_back('z');
  EXPECT_EQ(nXDIOSync(fd), 0);
  EXPECT_EQ(TempDir::read(p), want);
  ASSERT_EQ(nXDIOWrite(fd, "!", 1), 1);
  want.push_back('!');
  EXPECT_EQ(nXDIOClose(fd), 0);
  EXPECT_EQ(TempDir::read(p), want) << "the close writes what is held";
  EXPECT_EQ(nXDIOSyncFolder(tmp.path("").c_str()), 0);
  EXPECT_EQ(nXDIOSyncFolder(""), -1);
  EXPECT_EQ(nXDIOSync(fd), -1);
  EXPECT_EQ(nXDIOFlush(fd), -1);

  const int32_t ro = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  EXPECT_EQ(nXDIOBuffer(ro, 1 << 16), -1) << "read only";
  EXPECT_EQ(nXDIOBuffer(-1, 1 << 16), -1);
  EXPECT_EQ(nXDIOClose(ro), 0);
}

// A combined write that fails fails its call, and every write and flush
// after it, so that nothing written later (a header) reaches the file; the
// close reports it.
TEST_F(FileServiceTest, AFailedCombinedWriteFailsEverythingAfterIt) {
  const std::string p = tmp.path("lost");
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(nXDIOBuffer(fd, 1 << 16), 0);
  ASSERT_EQ(nXDIOWrite(fd, "first", 5), 5);
  ASSERT_EQ(nXDIOFlush(fd), 0);
  ASSERT_EQ(nXDIOWrite(fd, "second", 6), 6);
  // The system descriptor now refuses writes (a read-only one of the file).
  const int native = nativeFdOf(p);
  ASSERT_GE(native, 0);
  const int ro = open(p.c_str(), O_RDONLY);
  ASSERT_EQ(dup2(ro, native), native);
  EXPECT_EQ(nXDIOFlush(fd), -1);
  // Writable again, yet the descriptor refuses: the loss stays reported.
  const int rw = open(p.c_str(), O_RDWR);
  ASSERT_EQ(dup2(rw, native), native);
  close(ro);
  close(rw);
  ASSERT_EQ(lXDIOSeek(fd, 0, XDIO_SEEK_SET), 0);
  EXPECT_EQ(nXDIOWrite(fd, "HEADER", 6), -1);
  EXPECT_EQ(nXDIOFlush(fd), -1);
  EXPECT_EQ(nXDIOClose(fd), -1);
  const std::vector<uint8_t> got = TempDir::read(p);
  EXPECT_EQ(std::string(got.begin(), got.end()), "first");
}

// No descriptor leaks into a program the process starts.
TEST_F(FileServiceTest, DescriptorsAreClosedOnExec) {
  const std::string p = tmp.path("cloexec");
  TempDir::write(p, std::vector<uint8_t>(10, 1));
  for (int32_t mode : {XDIO_OPEN_READ, XDIO_OPEN_UPDATE, XDIO_OPEN_CREATE}) {
    SCOPED_TRACE(mode);
    const int32_t fd = nXDIOOpen(p.c_str(), mode, 0);
    ASSERT_GE(fd, 0);
    const int native = nativeFdOf(p);
    ASSERT_GE(native, 0);
    EXPECT_NE(fcntl(native, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(nXDIOClose(fd), 0);
  }
}

// A close that the system refuses (here: its descriptor was closed behind
// the service's back) is reported, and the number is free all the same.
TEST_F(FileServiceTest, AFailingSystemCloseGivesMinusOne) {
  const std::string p = tmp.path("close");
  TempDir::write(p, std::vector<uint8_t>(10, 1));
  const int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_UPDATE, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(nativeFdOf(p)), 0);
  EXPECT_EQ(nXDIOClose(fd), -1);
  EXPECT_EQ(nXDIOClose(fd), -1) << "closed once";
  const int32_t again = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  EXPECT_EQ(again, fd);
  EXPECT_EQ(nXDIOClose(again), 0);
}
#endif  // __linux__

// nXDIOOpenIn, by the kernel's resolution and by the walk alike: a path
// beneath the folder opens, links that stay inside are followed, anything
// that leads out is refused, and so is anything but a regular file, at once.
TEST_F(FileServiceTest, OpenInResolvesBeneathTheFolderAndTakesRegularFilesOnly) {
  namespace fs = std::filesystem;
  const std::string top = tmp.path("set"), away = tmp.path("away");
  fs::create_directories(top + "/sub/deeper");
  fs::create_directories(away);
  for (const std::string &f : {top + "/a.dio", top + "/sub/b.dio", away + "/x.dio"}) TempDir::write(f, {1, 2, 3});
  fs::create_symlink("a.dio", top + "/inside.dio");
  fs::create_symlink("../a.dio", top + "/sub/up.dio");
  fs::create_symlink("deeper/../b.dio", top + "/sub/dots.dio");
  fs::create_symlink("../away/x.dio", top + "/out.dio");
  fs::create_symlink(away + "/x.dio", top + "/absolute.dio");
  fs::create_symlink("out.dio", top + "/chain.dio");
  fs::create_directory_symlink(away, top + "/elsewhere");
  fs::create_symlink("/dev/null", top + "/device.dio");
  ASSERT_EQ(mkfifo((top + "/fifo.dio").c_str(), 0600), 0);  // opening it for reading would wait for a writer
  const struct {
    const char *path;
    int32_t beneath, linksOut;  // the result: 0 a descriptor, else the code
  } cases[] = {
      {"a.dio", 0, 0},
      {"sub/b.dio", 0, 0},
      {"inside.dio", 0, 0},
      {"sub/up.dio", 0, 0},
      {"sub/dots.dio", 0, 0},
      {"out.dio", XDIO_IN_OUTSIDE, 0},
      {"absolute.dio", XDIO_IN_OUTSIDE, 0},
      {"chain.dio", XDIO_IN_OUTSIDE, 0},
      {"elsewhere/x.dio", XDIO_IN_OUTSIDE, 0},
      {"../away/x.dio", XDIO_IN_OUTSIDE, 0},
      {"device.dio", XDIO_IN_OUTSIDE, XDIO_IN_NOT_REGULAR},
      {"fifo.dio", XDIO_IN_NOT_REGULAR, XDIO_IN_NOT_REGULAR},
      {"sub", XDIO_IN_NOT_REGULAR, XDIO_IN_NOT_REGULAR},
      {"missing.dio", XDIO_IN_CANNOT_OPEN, XDIO_IN_CANNOT_OPEN},
      {"a.dio/x", XDIO_IN_CANNOT_OPEN, XDIO_IN_CANNOT_OPEN},
  };
  for (int32_t how : {0, XDIO_IN_WALK, XDIO_IN_LINKS_OUT})
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.path) + (how == XDIO_IN_WALK ? ", walked" : how ? ", links out" : ""));
      const int32_t fd = nXDIOOpenIn(top.c_str(), c.path, how);
      const int32_t expect = how == XDIO_IN_LINKS_OUT ? c.linksOut : c.beneath;
      if (expect != 0) {
        EXPECT_EQ(fd, expect);
        continue;
      }
      ASSERT_GE(fd, 0);
      uint8_t buf[4];
      EXPECT_EQ(nXDIORead(fd, buf, 4), 3);
      EXPECT_EQ(nXDIOClose(fd), 0);
    }
  EXPECT_EQ(nXDIOOpenIn(top.c_str(), "a.dio", 4), XDIO_IN_CANNOT_OPEN) << "an unknown flag";
  EXPECT_EQ(nXDIOOpenIn(top.c_str(), nullptr, 0), XDIO_IN_CANNOT_OPEN);
  EXPECT_EQ(nXDIOOpenIn((top + "/fifo.dio").c_str(), "x", 0), XDIO_IN_CANNOT_OPEN) << "a FIFO as the folder";
}

// Which file a descriptor has open, whatever name opened it, and a path that
// still opens that very file after another is renamed over its name.
TEST_F(FileServiceTest, FileIdsNameFilesAndTheReopenPathFollowsTheDescriptor) {
  const std::string a = tmp.path("a.dio"), b = tmp.path("b.dio");
  TempDir::write(a, {1, 2, 3});
  std::filesystem::create_hard_link(a, b);
  const int32_t fa = nXDIOOpen(a.c_str(), XDIO_OPEN_READ, 0), fb = nXDIOOpenIn(tmp.path("").c_str(), "b.dio", 0);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  uint64_t va = 0, ia = 0, vb = 1, ib = 1;
  int64_t ma = 0, mb = 1;
  ASSERT_EQ(eXDIOFileId(fa, &va, &ia, &ma), 0);
  ASSERT_EQ(eXDIOFileId(fb, &vb, &ib, &mb), 0);
  EXPECT_EQ(va, vb);
  EXPECT_EQ(ia, ib);
  EXPECT_EQ(ma, mb);
  const int32_t w = nXDIOOpen(a.c_str(), XDIO_OPEN_UPDATE, 0);
  ASSERT_EQ(nXDIOWrite(w, "x", 1), 1);
  nXDIOClose(w);
  struct timespec later[2] = {{0, UTIME_OMIT}, {ma / 1000000000 + 5, 0}};  // a write within the clock's tick
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
  ASSERT_EQ(eXDIOFileId(fa, nullptr, nullptr, &mb), 0);
  EXPECT_NE(mb, ma) << "a change moves the modification time";
  EXPECT_EQ(eXDIOFileId(-1, nullptr, nullptr, nullptr), -1);
  char alias[64];
  const int32_t n = nXDIOReopenPath(fa, alias, sizeof alias);
  TempDir::write(tmp.path("c.dio"), {9, 9, 9, 9, 9});
  std::filesystem::rename(tmp.path("c.dio"), a);
#if defined(__linux__)
  ASSERT_GT(n, 0);
  const int32_t again = nXDIOOpen(alias, XDIO_OPEN_READ, 0);
  ASSERT_GE(again, 0);
  uint64_t vc = 0, ic = 0;
  ASSERT_EQ(eXDIOFileId(again, &vc, &ic, nullptr), 0);
  EXPECT_EQ(ic, ia) << "the file fa has open, not the one renamed over its name";
  nXDIOClose(again);
#else
  EXPECT_EQ(n, -1);
#endif
  EXPECT_EQ(nXDIOReopenPath(fa, alias, 4), -1) << "too small a buffer";
  nXDIOClose(fa);
  nXDIOClose(fb);
}
#endif  // !_WIN32

// Closing frees what reading made: the read-ahead buffer of update
// descriptors, the mapping and the state shared by descriptors of one file.
// Checked by LeakSanitizer in the sanitizer builds.
TEST_F(FileServiceTest, ClosingFreesTheReadAheadBuffer) {
  const std::string p = tmp.path("buffered");
  TempDir::write(p, std::vector<uint8_t>(100000, 3));
  for (int round = 0; round < 3; ++round)
    for (int32_t mode : {XDIO_OPEN_UPDATE, XDIO_OPEN_READ}) {
      const int32_t fd = nXDIOOpen(p.c_str(), mode, 0);
      ASSERT_GE(fd, 0);
      uint8_t rec[100];
      for (int i = 0; i < 3; ++i) ASSERT_EQ(nXDIORead(fd, rec, 100), 100);  // sequential: buffered
      ASSERT_EQ(nXDIOClose(fd), 0);
    }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
