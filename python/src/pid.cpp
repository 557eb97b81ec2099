#include "pid.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace qorv_py {

namespace {

std::atomic<pid_t> g_pid{getpid()};

void afterForkInChild() { g_pid.store(getpid(), std::memory_order_relaxed); }

const bool g_forkWatch = pthread_atfork(nullptr, nullptr, afterForkInChild) == 0;

}  // namespace

pid_t currentPid() {
  // Without the handler the cache could be stale in a child: ask the system.
  return g_forkWatch ? g_pid.load(std::memory_order_relaxed) : getpid();
}

}  // namespace qorv_py
