// Opening a file beneath a folder on Windows: the file is opened, then the
// system's final path of the file (links, junctions and mounted folders
// resolved) must lie inside the folder's own final path.  Windows folders
// hold no FIFOs; a device name (NUL, CON) opens a device, which is refused
// as not a regular file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "file_native.h"
#include "qorv_file.h"

namespace qorv_file {

namespace {

// The final path of h, or "".
std::string finalPath(HANDLE h) {
  std::vector<char> buf(1024);
  for (int tries = 0; tries < 2; ++tries) {
    const DWORD n = GetFinalPathNameByHandleA(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return "";
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(static_cast<size_t>(n) + 1);
  }
  return "";
}

bool beneath(const std::string &folder, const NativeFile &f) {
  HANDLE dir = CreateFileA(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  std::string top = finalPath(dir);
  CloseHandle(dir);
  const std::string file = finalPath(static_cast<HANDLE>(f.handle));
  if (top.empty() || file.empty()) return false;
  if (top.back() != '\\') top += '\\';
  return file.size() > top.size() && _strnicmp(file.c_str(), top.c_str(), top.size()) == 0;
}

}  // namespace

int32_t nativeOpenIn(const char *folder, const char *relative, int32_t flags, bool, NativeFile *out) {
  if (relative[0] == '\0') return XDIO_IN_CANNOT_OPEN;
  const bool absolute = relative[0] == '/' || relative[0] == '\\' || relative[1] == ':';
  if (absolute && !(flags & XDIO_IN_LINKS_OUT)) return XDIO_IN_OUTSIDE;
  const std::string dir = folder[0] != '\0' ? folder : ".";
  const std::string joined = absolute ? std::string(relative) : dir + "\\" + relative;
  if (!nativeOpen(joined.c_str(), 0, out)) return XDIO_IN_CANNOT_OPEN;
  if (!out->positional) {
    nativeClose(out);
    return XDIO_IN_NOT_REGULAR;
  }
  if (!(flags & XDIO_IN_LINKS_OUT) && !beneath(dir, *out)) {
    nativeClose(out);
    return XDIO_IN_OUTSIDE;
  }
  return 0;
}

int64_t nativeModified(const NativeFile &f) {
  FILETIME written;
  if (!GetFileTime(static_cast<HANDLE>(f.handle), nullptr, nullptr, &written)) return INT64_MIN;
  const uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
  return static_cast<int64_t>(ticks) * 100;  // 100 ns ticks since 1601
}

// Windows has no path that names an open file's handle.
int32_t nativeReopenPath(const NativeFile &, char *, int32_t) { return -1; }

}  // namespace qorv_file
