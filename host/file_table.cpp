// Descriptor numbers in a two-level table of fixed-size chunks.  Chunks are
// never moved or freed, so a lookup reads two atomic pointers and no lock;
// only handing out and taking back numbers is locked.
#include "file_table.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <queue>
#include <vector>

namespace qorv_file {

namespace {

constexpr int32_t kChunkBits = 10;
constexpr int32_t kChunkSlots = 1 << kChunkBits;
constexpr int32_t kChunks = 2048;  // 2^21 descriptors, far above any system's limit

struct Chunk {
  std::atomic<Descriptor *> slot[kChunkSlots];
};

struct Table {
  std::atomic<Chunk *> chunk[kChunks];
  std::mutex lock;
  int32_t next = 0;  // the lowest number never handed out
  std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>> freed;
};

// Never destroyed: descriptors may be closed from static destructors of the
// program that uses the service.
Table *table() {
  static Table *const t = new (std::nothrow) Table();
  return t;
}

std::atomic<Descriptor *> *slotOf(Table *t, int32_t id) {
  if (id < 0 || id >= kChunks * kChunkSlots) return nullptr;
  Chunk *c = t->chunk[id >> kChunkBits].load(std::memory_order_acquire);
  return c == nullptr ? nullptr : &c->slot[id & (kChunkSlots - 1)];
}

}  // namespace

int32_t tableInsert(Descriptor *d) {
  Table *t = table();
  if (t == nullptr) return -1;
  std::lock_guard<std::mutex> hold(t->lock);
  int32_t id;
  if (!t->freed.empty()) {
    id = t->freed.top();
    t->freed.pop();
  } else {
    if (t->next == kChunks * kChunkSlots) return -1;
    std::atomic<Chunk *> &c = t->chunk[t->next >> kChunkBits];
    if (c.load(std::memory_order_relaxed) == nullptr) {
      Chunk *fresh = new (std::nothrow) Chunk();
      if (fresh == nullptr) return -1;
      c.store(fresh, std::memory_order_release);
    }
    id = t->next++;
  }
  slotOf(t, id)->store(d, std::memory_order_release);
  return id;
}

Descriptor *tableFind(int32_t id) {
  Table *t = table();
  std::atomic<Descriptor *> *s = t == nullptr ? nullptr : slotOf(t, id);
  return s == nullptr ? nullptr : s->load(std::memory_order_acquire);
}

Descriptor *tableRemove(int32_t id) {
  Table *t = table();
  std::atomic<Descriptor *> *s = t == nullptr ? nullptr : slotOf(t, id);
  if (s == nullptr) return nullptr;
  Descriptor *d = s->exchange(nullptr, std::memory_order_acq_rel);
  if (d == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(t->lock);
  try {
    t->freed.push(id);
  } catch (...) {
    // Out of memory: the number is never handed out again, which is harmless.
  }
  return d;
}

}  // namespace qorv_file
