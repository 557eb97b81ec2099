// The file service's system calls on Windows: the C runtime's descriptors in
// binary mode, with positioned transfers and mappings on the system handle
// behind each descriptor.
#include "file_native.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace qorv_file {

namespace {

// Used only for a file that the open creates; without the write bit it would be left marked
// read-only.
constexpr int kPermissions = _S_IREAD | _S_IWRITE;

HANDLE systemHandle(const NativeFile &f) { return static_cast<HANDLE>(f.handle); }

// Splits the offset into the two 32-bit halves that the system takes: 5 GB, 0x140000000, becomes
// Offset 0x40000000 and OffsetHigh 1. The braces zero the rest, so no event is attached.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

}  // namespace

bool nativeOpen(const char *path, int32_t mode, NativeFile *out) {
  // Binary mode stops the runtime from translating line ends, which would make byte counts differ
  // from file offsets.
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (mode) {
    case 0: flags |= _O_RDONLY; break;
    case 1: flags |= _O_RDWR | _O_CREAT; break;
    case 2: flags |= _O_RDWR | _O_CREAT | _O_TRUNC; break;
    default: return false;
  }
  const int fd = _open(path, flags, kPermissions);
  if (fd < 0) return false;
  // The descriptor keeps owning this handle: nativeClose releases both through _close, so the
  // handle must never be closed by itself.
  const intptr_t h = _get_osfhandle(fd);
  out->fd = fd;
  out->handle = reinterpret_cast<void *>(h);
  out->positional = h != -1 && GetFileType(reinterpret_cast<HANDLE>(h)) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info;
  if (out->positional && GetFileInformationByHandle(reinterpret_cast<HANDLE>(h), &info)) {
    out->volume = info.dwVolumeSerialNumber;
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    out->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return true;
}

bool nativeClose(NativeFile *f) { return _close(f->fd) == 0; }

int64_t nativeSize(const NativeFile &f) {
  // The variant with a 64-bit size, so that files of 2 GB and more are measured correctly.
  struct _stati64 st;
  return _fstati64(f.fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The explicit offset leaves the runtime's own position aside: positioned
// descriptors never use it.
int64_t nativeReadAt(const NativeFile &f, void *buf, int32_t n, int64_t offset) {
  // The handle is opened for synchronous use, so the call returns only when the transfer is done
  // and o may live on the stack.
  OVERLAPPED o = at(offset);
  DWORD got = 0;
  if (ReadFile(systemHandle(f), buf, static_cast<DWORD>(n), &got, &o)) return got;
  // With an explicit offset, a read starting at or past the end fails with this error instead of
  // succeeding with no bytes; it becomes the 0 that callers expect at the end.
  return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}

int64_t nativeTickNanos() { return static_cast<int64_t>(GetTickCount64()) * 1000000; }

int64_t nativeWriteAt(const NativeFile &f, const void *buf, int32_t n, int64_t offset) {
  OVERLAPPED o = at(offset);
  DWORD put = 0;
  return WriteFile(systemHandle(f), buf, static_cast<DWORD>(n), &put, &o) ? static_cast<int64_t>(put) : -1;
}

int64_t nativeRead(const NativeFile &f, void *buf, int32_t n) {
  for (;;) {
    const int r = _read(f.fd, buf, static_cast<unsigned>(n));
    if (r >= 0 || errno != EINTR) return r < 0 ? -1 : r;
  }
}

int64_t nativeWrite(const NativeFile &f, const void *buf, int32_t n) {
  for (;;) {
    const int r = _write(f.fd, buf, static_cast<unsigned>(n));
    if (r >= 0 || errno != EINTR) return r < 0 ? -1 : r;
  }
}

int64_t nativeSeek(const NativeFile &f, int64_t offset, int whence) {
  const long long r = _lseeki64(f.fd, offset, whence);
  return r < 0 ? -1 : r;
}

// The view keeps the mapping object alive, so its handle is closed at once.
bool nativeSync(const NativeFile &f) {
  return f.handle != nullptr && FlushFileBuffers(static_cast<HANDLE>(f.handle)) != 0;
}

// A folder's names reach the disk with the metadata of the files in it.
bool nativeSyncFolder(const char *path) { return path != nullptr; }

// The view keeps the mapping object alive, so its handle is closed at once.
const unsigned char *nativeMap(const NativeFile &f, int64_t length) {
  const uint64_t size = static_cast<uint64_t>(length);
  // A read-only mapping cannot extend the file, so a length beyond its current size makes this
  // fail and the result null.
  HANDLE mapping = CreateFileMappingW(systemHandle(f), nullptr, PAGE_READONLY, static_cast<DWORD>(size >> 32),
                                      static_cast<DWORD>(size), nullptr);
  if (mapping == nullptr) return nullptr;
  void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping);
  return static_cast<const unsigned char *>(view);
}

void nativeUnmap(const unsigned char *view, int64_t length) {
  (void)length;
  // Needs only the address that MapViewOfFile returned; the length is there for munmap on POSIX.
  UnmapViewOfFile(view);
}

void nativeAdvise(const unsigned char *, int64_t, bool) {}
void nativeWillNeed(const NativeFile &, int64_t, int64_t) {}

// Two reads: the system has no one call for two buffers of a file opened
// for buffered reads.
int64_t nativeReadPairAt(const NativeFile &f, void *a, int32_t na, void *b, int32_t nb, int64_t offset,
                         bool noWait) {
  if (noWait) return kNoWaitUnknown;
  const int64_t first = nativeReadAt(f, a, na, offset);
  if (first < na || nb == 0) return first;
  const int64_t second = nativeReadAt(f, b, nb, offset + na);
  return second < 0 ? -1 : first + second;
}

}  // namespace qorv_file
