// Descriptor states in place, in fixed-size chunks that are never moved or
// freed: the first chunk is static, the others are reached through a static
// array of chunk pointers.  A lookup reads one flag (and for high numbers
// one pointer) and takes no lock; handing out and taking back numbers is
// locked.  Everything here is constant-initialised and never destroyed, so
// descriptors may be used from static constructors and destructors too
// (the fork guard only registers its handlers at load).
#include "file_table.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <queue>
#include <vector>
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace qorv_file {

Chunk gFirst;

namespace {

constexpr int32_t kChunks = 8192;  // 2^21 descriptors, far above any system's limit

std::atomic<Chunk *> gChunk[kChunks];  // [0] is unused: numbers below kChunkSlots live in gFirst

std::mutex gLock;
int32_t gNext = 0;  // the lowest number never handed out
using FreeNumbers = std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>>;
FreeNumbers *gFreed = nullptr;  // made on the first close

#if !defined(_WIN32)
// A fork while another thread holds the lock would leave it held for ever
// in the child: the forking thread takes it around the fork.
void lockForFork() { gLock.lock(); }
void unlockAfterFork() { gLock.unlock(); }
[[maybe_unused]] const bool gForkGuard = pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork) == 0;
#endif

Slot *slotOf(int32_t id) {
  if (id < kChunkSlots) return id < 0 ? nullptr : &gFirst.slot[id];
  if (id >= kChunks * kChunkSlots) return nullptr;
  Chunk *c = gChunk[id >> kChunkBits].load(std::memory_order_acquire);
  return c == nullptr ? nullptr : &c->slot[id & (kChunkSlots - 1)];
}

}  // namespace

int32_t tableInsert(const Descriptor &d) {
  std::lock_guard<std::mutex> hold(gLock);
  int32_t id;
  if (gFreed != nullptr && !gFreed->empty()) {
    id = gFreed->top();
    gFreed->pop();
  } else {
    if (gNext == kChunks * kChunkSlots) return -1;
    if (gNext >= kChunkSlots && (gNext & (kChunkSlots - 1)) == 0) {
      Chunk *fresh = new (std::nothrow) Chunk();
      if (fresh == nullptr) return -1;
      gChunk[gNext >> kChunkBits].store(fresh, std::memory_order_release);
    }
    id = gNext++;
  }
  Slot *s = slotOf(id);
  s->d = d;
  s->live.store(true, std::memory_order_release);
  return id;
}

Descriptor *tableFindBeyondFirst(int32_t id) {
  Slot *s = slotOf(id);
  return s != nullptr && s->live.load(std::memory_order_acquire) ? &s->d : nullptr;
}

bool tableRemove(int32_t id, Descriptor *out) {
  Slot *s = slotOf(id);
  if (s == nullptr || !s->live.exchange(false, std::memory_order_acq_rel)) return false;
  *out = s->d;  // the number is still ours: nobody writes the slot meanwhile
  std::lock_guard<std::mutex> hold(gLock);
  try {
    if (gFreed == nullptr) gFreed = new FreeNumbers();
    gFreed->push(id);
  } catch (...) {
    // Out of memory: the number is never handed out again, which is harmless.
  }
  return true;
}

}  // namespace qorv_file
