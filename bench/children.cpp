/*
 * Measures a dataset set-up in a process of its own, so that memory the benchmark already holds
 * does not count. measurePeak forks, runs exe again with --peak-child and reads two numbers back
 * through a pipe; the child's side, peakChildMain, opens the file, sets it up in the asked mode
 * and prints those numbers. runWithEnv starts exe in the same way but leaves its output on the
 * caller's stdout.
 */
#include "bench/children.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

namespace bench {

namespace {

// Counts from the block's start to the end of selStore, so selStore has to stay the last part of
// the block.
int64_t blockBytesOf(const DIO *dio) {
  const char *end = reinterpret_cast<const char *>(dio->selStore + dio->selWords);
  int64_t bytes = end - static_cast<const char *>(dio->block);
  const DIOClassTab *tab = dio->classTab;
  // The class table lies outside that span and is added by itself: a capacity of 16 and a width of
  // 10 add 16 * 14 * 4 = 896 bytes to its header.
  if (tab != nullptr && tab->capacity > 0)
    bytes += sizeof(DIOClassTab) + int64_t{tab->capacity} * (tab->width + 4) * 4;
  return bytes;
}

// The peak resident set of this process image.  Not getrusage's ru_maxrss:
// that also keeps the peak of the image before exec, which for a child
// forked from the benchmark is the benchmark's own size.  VmHWM belongs to
// the current address space only; ru_maxrss is the fallback.
int64_t peakResidentBytes() {
  if (FILE *f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
    std::fclose(f);
    if (kb >= 0) return kb * 1024;
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

}  // namespace

int peakChildMain(const std::string &mode, const std::string &path) {
  MH h = mhDIOOpen(path.c_str());
  if (h == 0) return 2;
  int64_t block = 0;
  if (mode != "open") {
    // With 100 inputs this picks 50, the even-numbered ones.
    const uint32_t everyOther[4] = {0x55555555u, 0x55555555u, 0x55555555u, 0x55555555u};
    const int32_t inMemory = mode == "file" ? 0 : 1;
    if (eDIOSetUp(h, inMemory, mode == "packed" ? everyOther : nullptr, 0) != DIO_OK) return 3;
    block = blockBytesOf(static_cast<DIO *>(vpMH2Memt(nullptr, h)));
  }
  std::printf("%lld %lld\n", static_cast<long long>(peakResidentBytes()),
              static_cast<long long>(block));
  eDIOClose(h);
  return 0;
}

bool measurePeak(const std::string &exe, const std::string &mode, const std::string &path,
                 Peak *peak) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const char *argv[] = {exe.c_str(), "--peak-child", mode.c_str(), path.c_str(), nullptr};
    ::execv(exe.c_str(), const_cast<char *const *>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  char text[128] = {0};
  size_t got = 0;
  ssize_t n;
  // Reads to end of file, which comes once no process holds the write end; that is why both sides
  // close their copy of it.
  while (got < sizeof text - 1 && (n = ::read(fds[0], text + got, sizeof text - 1 - got)) > 0)
    got += static_cast<size_t>(n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long long rss = 0, block = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text, "%lld %lld", &rss, &block) != 2)
    return false;
  peak->residentBytes = rss;
  peak->blockBytes = block;
  return true;
}

int runWithEnv(const std::string &exe, const std::vector<std::string> &args, const char *name,
               const char *value) {
  // Flushed before the fork so that text already buffered here comes out ahead of the child's.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setenv(name, value, 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace bench
