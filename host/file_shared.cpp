// The records of open files, in a fixed hash table of lists.  Opening and
// closing take a lock; reads and writes only touch a record's counters.
// Constant-initialised and never destroyed, like the descriptor table (the
// fork guard only registers its handlers at load).
#include "file_shared.h"

#include <mutex>
#include <new>
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace qorv_file {

namespace {

constexpr uint64_t kBuckets = 256;

std::mutex gLock;
SharedFile *gBucket[kBuckets];
SharedFile gOverflow;  // for files that found no memory for a record

#if !defined(_WIN32)
// A fork while another thread holds the lock would leave it held for ever
// in the child: the forking thread takes it around the fork.
void lockForFork() { gLock.lock(); }
void unlockAfterFork() { gLock.unlock(); }
[[maybe_unused]] const bool gForkGuard = pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork) == 0;
#endif

SharedFile *&bucketOf(uint64_t volume, uint64_t index) {
  return gBucket[((index * 0x9E3779B97F4A7C15ull + volume) >> 56) & (kBuckets - 1)];
}

}  // namespace

SharedFile *sharedFileOpened(uint64_t volume, uint64_t index) {
  std::lock_guard<std::mutex> hold(gLock);
  SharedFile *&head = bucketOf(volume, index);
  for (SharedFile *s = head; s != nullptr; s = s->next)
    if (s->volume == volume && s->index == index) {
      ++s->users;
      return s;
    }
  SharedFile *s = new (std::nothrow) SharedFile();
  if (s == nullptr) return &gOverflow;
  s->volume = volume;
  s->index = index;
  s->users = 1;
  s->next = head;
  head = s;
  return s;
}

void sharedFileClosed(SharedFile *s) {
  if (s == &gOverflow) return;
  std::lock_guard<std::mutex> hold(gLock);
  if (--s->users > 0) return;
  SharedFile **at = &bucketOf(s->volume, s->index);
  while (*at != s) at = &(*at)->next;
  *at = s->next;
  delete s;
}

}  // namespace qorv_file
