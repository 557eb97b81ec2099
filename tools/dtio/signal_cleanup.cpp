#include "signal_cleanup.h"

#include <atomic>
#include <csignal>
#include <cstring>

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

#if !defined(_WIN32)
extern "C" void onSignal(int sig) {
  for (int i = 0; i < gCount; ++i) unlink(gPaths[i]);  // async-signal-safe
  // SA_RESETHAND restored the default action; it ends the process on return.
  raise(sig);
}
#endif

}  // namespace

void removeOnSignal(const std::string &path) {
  if (gCount >= kMaxPaths || path.size() >= kMaxPath) return;
  std::memcpy(gPaths[gCount], path.c_str(), path.size() + 1);
#if !defined(_WIN32)
  if (gCount == 0) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old;
      // A signal the caller ignores (nohup) stays ignored.
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaction(sig, &sa, nullptr);
    }
  }
#endif
  // The path is in place before the handler can count it.
  std::atomic_signal_fence(std::memory_order_release);
  gCount = gCount + 1;
}

void keepOnSignal() { gCount = 0; }

}  // namespace dtio_tool
