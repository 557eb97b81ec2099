// The real file service on real files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/qorv_file.h"
#include "tests/support/temp_dir.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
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
#endif

}  // namespace
