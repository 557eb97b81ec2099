// Opening a file beneath a folder on POSIX systems: openat2 with
// RESOLVE_BENEATH where the kernel has it, else a walk of the path one
// component at a time that follows symbolic links itself; both opened
// without blocking (a FIFO or a device never waits) and checked to be a
// regular file before the descriptor is handed out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#if defined(SYS_openat2)
#include <linux/openat2.h>
#endif
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_native.h"
#include "qorv_file.h"

namespace qorv_file {

namespace {

constexpr int kFileFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr int kMaxLinks = 40;  // as the kernel's own limit

// An open descriptor closed on every path out unless released.
struct Held {
  int fd = -1;
  explicit Held(int f) : fd(f) {}
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  Held(const Held &) = delete;
  Held &operator=(const Held &) = delete;
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

int32_t refusal(int err) { return err == EXDEV ? XDIO_IN_OUTSIDE : XDIO_IN_CANNOT_OPEN; }

void split(const std::string &path, std::vector<std::string> &into) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    parts.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  into.insert(into.begin(), parts.begin(), parts.end());
}

// The walk: each component looked at without following it; a symbolic
// link's text replaces it (an absolute one, or ".." above the folder,
// leaves the folder); every folder on the way is opened with O_NOFOLLOW, so
// that a component swapped for a link meanwhile fails instead of being
// followed.  The folders stay open, so ".." steps back to the one held.
int32_t walkBeneath(int folder, const char *relative, int *out) {
  std::vector<std::string> left;
  split(relative, left);
  std::vector<int> held;  // folders entered below `folder`
  auto closeHeld = [&held] {
    for (int f : held) ::close(f);
    held.clear();
  };
  int links = 0;
  while (!left.empty()) {
    const std::string part = left.front();
    left.erase(left.begin());
    const int at = held.empty() ? folder : held.back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (held.empty()) {
        closeHeld();
        return XDIO_IN_OUTSIDE;
      }
      ::close(held.back());
      held.pop_back();
      continue;
    }
    struct stat st;
    if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      closeHeld();
      return XDIO_IN_CANNOT_OPEN;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
      const ssize_t got = ::readlinkat(at, part.c_str(), target.data(), target.size() - 1);
      if (got <= 0 || static_cast<size_t>(got) >= target.size() - 1 || ++links > kMaxLinks) {
        closeHeld();
        return XDIO_IN_CANNOT_OPEN;
      }
      const std::string text(target.data(), static_cast<size_t>(got));
      if (text[0] == '/') {
        closeHeld();
        return XDIO_IN_OUTSIDE;
      }
      split(text, left);
      continue;
    }
    if (left.empty()) {
      const int fd = ::openat(at, part.c_str(), kFileFlags | O_NOFOLLOW);
      closeHeld();
      if (fd < 0) return XDIO_IN_CANNOT_OPEN;
      *out = fd;
      return 0;
    }
    const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      closeHeld();
      return XDIO_IN_CANNOT_OPEN;
    }
    held.push_back(next);
  }
  closeHeld();
  return XDIO_IN_CANNOT_OPEN;  // the path named the folder itself
}

}  // namespace

int32_t nativeOpenIn(const char *folder, const char *relative, int32_t flags, bool walk, NativeFile *out) {
  if (relative[0] == '\0') return XDIO_IN_CANNOT_OPEN;
  if (relative[0] == '/' && !(flags & XDIO_IN_LINKS_OUT)) return XDIO_IN_OUTSIDE;
  Held dir(::open(folder[0] != '\0' ? folder : ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (dir.fd < 0) return XDIO_IN_CANNOT_OPEN;
  int fd = -1;
  if (flags & XDIO_IN_LINKS_OUT) {
    do fd = ::openat(dir.fd, relative, kFileFlags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return XDIO_IN_CANNOT_OPEN;
  } else {
    bool walked = walk;
#if defined(__linux__) && defined(SYS_openat2)
    if (!walk) {
      struct open_how how;
      std::memset(&how, 0, sizeof how);
      how.flags = static_cast<uint64_t>(kFileFlags);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      long r;
      do r = ::syscall(SYS_openat2, dir.fd, relative, &how, sizeof how);
      while (r < 0 && errno == EINTR);
      // Kernels before 5.6 and sandboxes that filter the call: the walk.
      if (r < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) walked = true;
      else if (r < 0) return refusal(errno);
      else fd = static_cast<int>(r);
    }
#else
    walked = true;
#endif
    if (walked) {
      const int32_t rc = walkBeneath(dir.fd, relative, &fd);
      if (rc != 0) return rc;
    }
  }
  Held file(fd);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return XDIO_IN_CANNOT_OPEN;
  if (!S_ISREG(st.st_mode)) return XDIO_IN_NOT_REGULAR;
  // Regular files read as they would without the flag; clear it all the same.
  const int fl = ::fcntl(file.fd, F_GETFL);
  if (fl < 0 || ::fcntl(file.fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return XDIO_IN_CANNOT_OPEN;
  out->fd = file.release();
  out->handle = nullptr;
  out->positional = true;
  out->volume = static_cast<uint64_t>(st.st_dev);
  out->index = static_cast<uint64_t>(st.st_ino);
  return 0;
}

int64_t nativeModified(const NativeFile &f) {
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return INT64_MIN;
#if defined(__APPLE__)
  return static_cast<int64_t>(st.st_mtimespec.tv_sec) * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
}

int32_t nativeReopenPath(const NativeFile &f, char *buf, int32_t size) {
#if defined(__linux__)
  char path[64];
  const int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d", f.fd);
  struct stat mine, there;
  // Only where the system has the folder (it may not be mounted) and the
  // name leads to this very file.
  if (n <= 0 || ::fstat(f.fd, &mine) != 0 || ::stat(path, &there) != 0 || mine.st_dev != there.st_dev ||
      mine.st_ino != there.st_ino)
    return -1;
  if (n >= size) return -1;
  std::memcpy(buf, path, static_cast<size_t>(n) + 1);
  return n;
#else
  (void)f;
  (void)buf;
  (void)size;
  return -1;
#endif
}

}  // namespace qorv_file
