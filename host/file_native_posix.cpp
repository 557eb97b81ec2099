// The file service's system calls on POSIX systems.
#include "file_native.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qorv_file {

namespace {

// Applies only when the open creates the file, and the process umask still clears bits from it: a
// umask of 022 leaves 0644.
constexpr mode_t kPermissions = 0666;

// Takes the call as a lambda so that each retry repeats it with the same arguments. A short count
// is a success and is returned as it is: nothing here loops to move the remaining bytes.
template <typename Call>
int64_t retryInterrupted(Call call) {
  for (;;) {
    const auto r = call();
    if (r >= 0 || errno != EINTR) return r < 0 ? -1 : static_cast<int64_t>(r);
  }
}

}  // namespace

bool nativeOpen(const char *path, int32_t mode, NativeFile *out) {
  // Set in the open itself, so that no other thread can fork and exec between the open and a later
  // fcntl and leak the descriptor.
  int flags = O_CLOEXEC;
  switch (mode) {
    case 0: flags |= O_RDONLY; break;
    case 1: flags |= O_RDWR | O_CREAT; break;
    case 2: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    default: return false;
  }
  const int64_t fd = retryInterrupted([&] { return ::open(path, flags, kPermissions); });
  if (fd < 0) return false;
  struct stat st;
  out->fd = static_cast<int>(fd);
  out->handle = nullptr;
  // When fstat fails the open still succeeds, but the file is treated as a stream and volume and
  // index stay untouched.
  out->positional = ::fstat(out->fd, &st) == 0 && S_ISREG(st.st_mode);
  if (out->positional) {
    out->volume = static_cast<uint64_t>(st.st_dev);
    out->index = static_cast<uint64_t>(st.st_ino);
  }
  return true;
}

// A close interrupted by a signal has still released the descriptor on Linux,
// so it is never retried: a retry could close a descriptor reused meanwhile.
bool nativeClose(NativeFile *f) { return ::close(f->fd) == 0; }

int64_t nativeSize(const NativeFile &f) {
  struct stat st;
  return ::fstat(f.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int64_t nativeWriteAt(const NativeFile &f, const void *buf, int32_t n, int64_t offset) {
  return retryInterrupted([&] { return ::pwrite(f.fd, buf, static_cast<size_t>(n), static_cast<off_t>(offset)); });
}

int64_t nativeRead(const NativeFile &f, void *buf, int32_t n) {
  return retryInterrupted([&] { return ::read(f.fd, buf, static_cast<size_t>(n)); });
}

int64_t nativeWrite(const NativeFile &f, const void *buf, int32_t n) {
  return retryInterrupted([&] { return ::write(f.fd, buf, static_cast<size_t>(n)); });
}

int64_t nativeSeek(const NativeFile &f, int64_t offset, int whence) {
  // No retry loop: lseek does not wait, so EINTR is not among its errors. A pipe cannot seek and
  // gives -1.
  const off_t r = ::lseek(f.fd, static_cast<off_t>(offset), whence);
  return r < 0 ? -1 : static_cast<int64_t>(r);
}

bool nativeSync(const NativeFile &f) {
#if defined(__APPLE__)
  return retryInterrupted([&] { return ::fsync(f.fd); }) == 0;
#else
  return retryInterrupted([&] { return ::fdatasync(f.fd); }) == 0;
#endif
}

bool nativeSyncFolder(const char *path) {
  const int64_t fd = retryInterrupted([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return false;
  const bool ok = retryInterrupted([&] { return ::fsync(static_cast<int>(fd)); }) == 0;
  ::close(static_cast<int>(fd));
  return ok;
}

const unsigned char *nativeMap(const NativeFile &f, int64_t length) {
  // Shared, so that writes made to the file through other descriptors show in the view.
  void *view = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, f.fd, 0);
  return view == MAP_FAILED ? nullptr : static_cast<const unsigned char *>(view);
}

void nativeUnmap(const unsigned char *view, int64_t length) {
  ::munmap(const_cast<unsigned char *>(view), static_cast<size_t>(length));
}

void nativeAdvise(const unsigned char *view, int64_t length, bool random) {
  ::madvise(const_cast<unsigned char *>(view), static_cast<size_t>(length), random ? MADV_RANDOM : MADV_NORMAL);
}

void nativeWillNeed(const NativeFile &f, int64_t offset, int64_t length) {
#if defined(POSIX_FADV_WILLNEED)
  ::posix_fadvise(f.fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
#else
  (void)f, (void)offset, (void)length;
#endif
}

int64_t nativeReadPairAt(const NativeFile &f, void *a, int32_t na, void *b, int32_t nb, int64_t offset,
                         bool noWait) {
  iovec v[2] = {{a, static_cast<size_t>(na)}, {b, static_cast<size_t>(nb)}};
  const int pieces = nb > 0 ? 2 : 1;
#if defined(__linux__) && defined(RWF_NOWAIT)
  if (noWait) {
    for (;;) {
      const ssize_t r = ::preadv2(f.fd, v, pieces, static_cast<off_t>(offset), RWF_NOWAIT);
      if (r >= 0) return r;
      if (errno == EAGAIN) return kNotHeld;
      if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) return kNoWaitUnknown;
      if (errno != EINTR) return -1;
    }
  }
#else
  if (noWait) return kNoWaitUnknown;
#endif
  if (pieces == 1) return nativeReadAt(f, a, na, offset);  // the plain call costs a little less
  return retryInterrupted([&] { return ::preadv(f.fd, v, pieces, static_cast<off_t>(offset)); });
}

}  // namespace qorv_file
