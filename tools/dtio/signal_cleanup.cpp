#include "signal_cleanup.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include "dtio_import/set_output.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace dtio_tool {
namespace {

constexpr int kMaxPaths = 2;
constexpr size_t kMaxPath = 4096;
// Written before the count that publishes them: the handler reads only
// what the count covers.
char gPaths[kMaxPaths][kMaxPath];
volatile std::sig_atomic_t gCount = 0;
// The set folder: its path, and how many shards it may hold (0: none given).
char gFolder[kMaxPath];
volatile std::sig_atomic_t gFolderGiven = 0;
volatile std::sig_atomic_t gShards = 0;

#if !defined(_WIN32)
// folder + "/" + name into to (kMaxPath bytes), without the C library's
// formatting, which is not async-signal-safe.
bool join(char *to, const char *folder, const char *name) {
  size_t a = std::strlen(folder), b = std::strlen(name);
  if (a + 1 + b >= kMaxPath) return false;
  std::memcpy(to, folder, a);
  to[a] = '/';
  std::memcpy(to + a + 1, name, b + 1);
  return true;
}

// shardFileName(k): "part-" and at least five digits, ".dio".
void shardName(char *to, long k) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + k % 10);
    k /= 10;
  } while (k > 0);
  while (n < 5) digits[n++] = '0';
  std::memcpy(to, "part-", 5);
  int at = 5;
  while (n > 0) to[at++] = digits[--n];
  std::memcpy(to + at, ".dio", 5);
}

void removeFolder() {
  char path[kMaxPath], name[40];
  for (long k = 0; k < gShards; ++k) {
    shardName(name, k);
    if (join(path, gFolder, name)) unlink(path);
  }
  for (const char *fixed : {kSetNamesFile, kManifestTemp, kManifestFile})
    if (join(path, gFolder, fixed)) unlink(path);
  rmdir(gFolder);
}

extern "C" void onSignal(int sig) {
  for (int i = 0; i < gCount; ++i) unlink(gPaths[i]);  // async-signal-safe
  if (gFolderGiven) removeFolder();
  // The default action is restored only now (not by SA_RESETHAND at entry,
  // which lets a second signal sent at once end the process before the
  // removal); the raised signal, blocked until return, then ends it.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);  // async-signal-safe
  raise(sig);
}
#endif

void install() {
#if !defined(_WIN32)
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sa.sa_flags = 0;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal the caller ignores (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
#endif
}

}  // namespace

void removeOnSignal(const std::string &path) {
  if (gCount >= kMaxPaths || path.size() >= kMaxPath) return;
  std::memcpy(gPaths[gCount], path.c_str(), path.size() + 1);
  install();
  // The path is in place before the handler can count it.
  std::atomic_signal_fence(std::memory_order_release);
  gCount = gCount + 1;
}

void removeFolderOnSignal(const std::string &folder) {
  if (folder.size() + 48 >= kMaxPath) return;
  gFolderGiven = 0;
  gShards = 0;
  std::memcpy(gFolder, folder.c_str(), folder.size() + 1);
  install();
  std::atomic_signal_fence(std::memory_order_release);
  gFolderGiven = 1;
}

void shardsOnSignal(int64_t count) {
  // Past what sig_atomic_t counts the handler still removes the folder's
  // first shards; a later command removes the rest as stale.
  if (count <= INT32_MAX) gShards = static_cast<std::sig_atomic_t>(count);
}

void keepOnSignal() {
  gCount = 0;
  gFolderGiven = 0;
}

}  // namespace dtio_tool
