// The operating system's file calls as the file service uses them: open and
// close, positioned transfers on regular files, stream transfers on
// everything else (pipes, devices), and read-only mappings.  One call each;
// interruptions by signals are retried inside, so -1 is always an error.
#ifndef QORV_HOST_FILE_NATIVE_H
#define QORV_HOST_FILE_NATIVE_H

#include <cstdint>

#if !defined(_WIN32)
#include <cerrno>
#include <ctime>

#include <unistd.h>
#endif

namespace qorv_file {

struct NativeFile {
  int fd = -1;                // the C runtime's descriptor
  void *handle = nullptr;     // Windows: the system handle behind fd
  bool positional = false;    // a regular file: transfers at explicit offsets
  // Which file it is (regular files): descriptors of one file share state.
  uint64_t volume = 0;
  uint64_t index = 0;
};

// Mode 0 read only, 1 read and write keeping the contents (created if
// missing), 2 read and write from an empty file.  False on failure.  Fills
// volume and index for a regular file.
bool nativeOpen(const char *path, int32_t mode, NativeFile *out);
bool nativeClose(NativeFile *f);

// The file's current size, or -1.
int64_t nativeSize(const NativeFile &f);

// Positioned transfers (regular files): bytes moved, 0 at the end of the
// file (reads), -1 on error.  n is at most 2^30.  The POSIX read is inline:
// every return on the way back from a system call costs a mispredicted jump
// where the kernel clears the return predictor, so none is added.
#if defined(_WIN32)
int64_t nativeReadAt(const NativeFile &f, void *buf, int32_t n, int64_t offset);
#else
inline int64_t nativeReadAt(const NativeFile &f, void *buf, int32_t n, int64_t offset) {
  for (;;) {
    const ssize_t r = ::pread(f.fd, buf, static_cast<size_t>(n), static_cast<off_t>(offset));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
  }
}
#endif
int64_t nativeWriteAt(const NativeFile &f, const void *buf, int32_t n, int64_t offset);

// A monotonic clock in nanoseconds that moves in the system's ticks (Linux:
// CLOCK_MONOTONIC_COARSE, a few nanoseconds a call, ticks of 1 to 10 ms;
// Windows: the tick count, steps of about 16 ms), for ages of buffers.
#if defined(_WIN32)
int64_t nativeTickNanos();
#else
inline int64_t nativeTickNanos() {
  timespec ts;
#if defined(CLOCK_MONOTONIC_COARSE)
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
#endif

// Stream transfers at the system's own position, and its seek.
int64_t nativeRead(const NativeFile &f, void *buf, int32_t n);
int64_t nativeWrite(const NativeFile &f, const void *buf, int32_t n);
int64_t nativeSeek(const NativeFile &f, int64_t offset, int whence);

// Opens relative beneath folder for reading (nXDIOOpenIn's rules; walk: the
// component-wise walk even where the system resolves beneath itself).  0,
// or an XDIO_IN_* code.
int32_t nativeOpenIn(const char *folder, const char *relative, int32_t flags, bool walk, NativeFile *out);
// The file's last modification in nanoseconds (from the system's epoch), or
// INT64_MIN.
int64_t nativeModified(const NativeFile &f);
// A NUL-terminated path that opens this very file while it stays open
// (Linux: /proc/self/fd/N), its length; -1 where the system has none.
int32_t nativeReopenPath(const NativeFile &f, char *buf, int32_t size);

// The file's data (and what finding them needs) on the device: fdatasync,
// FlushFileBuffers.  False on failure.
bool nativeSync(const NativeFile &f);
// The folder at path synced, so that names made or renamed in it last (POSIX:
// fsync of the folder; Windows: nothing to do, true).
bool nativeSyncFolder(const char *path);

// A read-only view of the first length bytes (length > 0), or null.
const unsigned char *nativeMap(const NativeFile &f, int64_t length);
void nativeUnmap(const unsigned char *view, int64_t length);

// Access hints (nothing on Windows).  nativeAdvise: the view is read at
// random places, so a fault reads the pages it needs and no more (the
// system otherwise reads megabytes around each miss of a mapping), or, not
// random, as the system reads it by default.  nativeWillNeed: the system
// starts reading length bytes at offset into memory, if they are not
// there, and returns without waiting for them.
void nativeAdvise(const unsigned char *view, int64_t length, bool random);
void nativeWillNeed(const NativeFile &f, int64_t offset, int64_t length);

// One positioned system read of na bytes into a and then nb bytes into b
// (nb may be 0): bytes moved, 0 at the end of the file, -1 on error.  With
// noWait, kNotHeld when the system would have to wait for the device (no
// byte is then moved), and kNoWaitUnknown when the system cannot tell (the
// caller reads without noWait from then on).
constexpr int64_t kNotHeld = -2;
constexpr int64_t kNoWaitUnknown = -3;
int64_t nativeReadPairAt(const NativeFile &f, void *a, int32_t na, void *b, int32_t nb, int64_t offset,
                         bool noWait);

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_NATIVE_H
