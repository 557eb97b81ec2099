#include "dtio_import/temp_files.h"

#include <cerrno>
#include <csignal>  // kill
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#else
#include <sys/types.h>
#include <unistd.h>
#endif

namespace dtio_tool {
namespace {

long long ownId() {
#if defined(_WIN32)
  return static_cast<long long>(_getpid());
#else
  return static_cast<long long>(getpid());
#endif
}

bool processGone(long long pid) {
#if defined(_WIN32)
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD wait = WaitForSingleObject(h, 0);
  CloseHandle(h);
  return wait == WAIT_OBJECT_0;
#else
  if (pid <= 0 || static_cast<long long>(static_cast<pid_t>(pid)) != pid) return false;
  return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
#endif
}

}  // namespace

std::string temporaryName(const std::string &path) { return path + ".tmp" + std::to_string(ownId()); }

void removeStaleTemporaries(const std::string &file, bool folders) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(file);
  const std::string prefix = p.filename().string() + ".tmp";
  fs::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long pid = std::stoll(digits);
    std::error_code ignored;
    if (pid == ownId() || !processGone(pid)) continue;
    if (it->is_regular_file(ignored))
      fs::remove(it->path(), ignored);
    else if (folders && it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::remove_all(it->path(), ignored);
  }
}

}  // namespace dtio_tool
