// The file access service over the C runtime's descriptor calls: POSIX on
// Linux, the CRT in binary mode on Windows.  Descriptors are the runtime's own.
#include "qorv_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
namespace {
using Offset = long long;
constexpr int kReadOnly = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kReadWrite = _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_CREAT;
constexpr int kTruncate = _O_TRUNC;
constexpr int kPermissions = _S_IREAD | _S_IWRITE;
int sysOpen(const char *path, int flags) { return _open(path, flags, kPermissions); }
int sysClose(int fd) { return _close(fd); }
long sysRead(int fd, void *buf, unsigned n) { return _read(fd, buf, n); }
long sysWrite(int fd, const void *buf, unsigned n) { return _write(fd, buf, n); }
Offset sysSeek(int fd, Offset off, int whence) { return _lseeki64(fd, off, whence); }
Offset sysSize(int fd) {
  struct _stati64 st;
  return _fstati64(fd, &st) == 0 ? st.st_size : -1;
}
}  // namespace
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
namespace {
using Offset = off_t;
constexpr int kReadOnly = O_RDONLY | O_CLOEXEC;
constexpr int kReadWrite = O_RDWR | O_CLOEXEC | O_CREAT;
constexpr int kTruncate = O_TRUNC;
constexpr mode_t kPermissions = 0666;
int sysOpen(const char *path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags, kPermissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}
// A close interrupted by a signal has still released the descriptor on Linux,
// so it is never retried: a retry could close a descriptor reused meanwhile.
int sysClose(int fd) { return ::close(fd); }
long sysRead(int fd, void *buf, unsigned n) { return ::read(fd, buf, n); }
long sysWrite(int fd, const void *buf, unsigned n) { return ::write(fd, buf, n); }
Offset sysSeek(int fd, Offset off, int whence) { return ::lseek(fd, off, whence); }
Offset sysSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}
}  // namespace
#endif

namespace {

constexpr int64_t kMaxPosition = INT32_MAX;
// Linux moves at most 0x7ffff000 bytes per call; asking for less keeps every
// request well inside what each platform's call accepts.
constexpr int32_t kMaxChunk = 1 << 30;

}  // namespace

extern "C" {

int32_t nXDIOOpen(const char *path, int32_t mode, int32_t reserved) {
  (void)reserved;
  if (path == nullptr) return -1;
  int flags;
  switch (mode) {
    case XDIO_OPEN_READ: flags = kReadOnly; break;
    case XDIO_OPEN_UPDATE: flags = kReadWrite; break;
    case XDIO_OPEN_CREATE: flags = kReadWrite | kTruncate; break;
    default: return -1;
  }
  int fd = sysOpen(path, flags);
  return fd < 0 ? -1 : fd;
}

int32_t nXDIOClose(int32_t fd) {
  if (fd < 0) return -1;
  return sysClose(fd) == 0 ? 0 : -1;
}

int32_t nXDIORead(int32_t fd, void *buf, int32_t n) {
  if (fd < 0 || n < 0 || (buf == nullptr && n > 0)) return -1;
  auto *p = static_cast<unsigned char *>(buf);
  int32_t done = 0;
  while (done < n) {
    int32_t want = n - done < kMaxChunk ? n - done : kMaxChunk;
    long got = sysRead(fd, p + done, static_cast<unsigned>(want));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;  // end of file
    done += static_cast<int32_t>(got);
  }
  return done;
}

int32_t nXDIOWrite(int32_t fd, const void *buf, int32_t n) {
  if (fd < 0 || n < 0 || (buf == nullptr && n > 0)) return -1;
  const auto *p = static_cast<const unsigned char *>(buf);
  int32_t done = 0;
  while (done < n) {
    int32_t want = n - done < kMaxChunk ? n - done : kMaxChunk;
    long put = sysWrite(fd, p + done, static_cast<unsigned>(want));
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (put == 0) return -1;  // no progress: the device is full
    done += static_cast<int32_t>(put);
  }
  return done;
}

int32_t lXDIOSeek(int32_t fd, int32_t offset, int32_t origin) {
  if (fd < 0) return -1;
  Offset base;
  switch (origin) {
    case XDIO_SEEK_SET: base = 0; break;
    case XDIO_SEEK_CUR: base = sysSeek(fd, 0, SEEK_CUR); break;
    case XDIO_SEEK_END: base = sysSize(fd); break;
    default: return -1;
  }
  if (base < 0) return -1;
  int64_t target = static_cast<int64_t>(base) + offset;
  if (target < 0 || target > kMaxPosition) return -1;
  // A position query (offset 0 from the current position) needs no move.
  if (!(origin == XDIO_SEEK_CUR && offset == 0) &&
      sysSeek(fd, static_cast<Offset>(target), SEEK_SET) < 0)
    return -1;
  return static_cast<int32_t>(target);
}

}  // extern "C"
