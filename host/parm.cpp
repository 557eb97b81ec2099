// The handle service: a locked table of slots.  A handle is the slot index + 1
// in its low word and the slot's generation in its high word (see qorv_parm.h).
#include "qorv_parm.h"

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>
#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

struct Slot {
  void *object;         // null while the slot is free
  uint32_t generation;  // of the handle that names (or last named) the object
};

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;
  std::unordered_map<void *, uint32_t> slotOf;  // object -> slot index
};

Table &table() {
  static Table t;
  return t;
}

#if !defined(_WIN32)
// A fork while another thread holds the lock would leave it held for ever
// in the child: the forking thread takes it around the fork.
void lockForFork() { table().lock.lock(); }
void unlockAfterFork() { table().lock.unlock(); }
[[maybe_unused]] const bool gForkGuard = pthread_atfork(lockForFork, unlockAfterFork, unlockAfterFork) == 0;
#endif

constexpr uint32_t kFirstGeneration = 1;
constexpr uint32_t kLastGeneration = UINT32_MAX;
constexpr uint32_t kMaxSlots = UINT32_MAX - 1;  // index + 1 must fit the low word

MH makeHandle(uint32_t index, uint32_t generation) {
  return (static_cast<MH>(generation) << 32) | (static_cast<MH>(index) + 1);
}

// Geometric growth: reserving one more element each time would copy the
// whole vector on every registration.
template <typename T>
void reserveFor(std::vector<T> &v, size_t needed) {
  if (v.capacity() < needed) v.reserve(needed < 2 * v.capacity() ? 2 * v.capacity() : needed + 8);
}

// Caller holds the lock.  A slot whose generation is used up is never reused,
// so no handle value is ever issued twice.
void retire(Table &t, uint32_t index) {
  Slot &slot = t.slots[index];
  slot.object = nullptr;
  if (slot.generation == kLastGeneration) return;
  ++slot.generation;
  t.freeSlots.push_back(index);
}

}  // namespace

extern "C" {

MH mhMemt2MH(void **object) {
  if (object == nullptr || *object == nullptr) return 0;
  Table &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  try {
    // Reserve first so that nothing below, nor retire() later, can fail
    // half-way: freeSlots always has room for every slot.
    reserveFor(t.slots, t.slots.size() + 1);
    reserveFor(t.freeSlots, t.slots.size() + 1);
    auto entry = t.slotOf.emplace(*object, 0);
    if (!entry.second)  // already registered: one object, one handle
      return makeHandle(entry.first->second, t.slots[entry.first->second].generation);
    uint32_t index;
    if (!t.freeSlots.empty()) {
      index = t.freeSlots.back();
      t.freeSlots.pop_back();
    } else if (t.slots.size() < kMaxSlots) {
      index = static_cast<uint32_t>(t.slots.size());
      t.slots.push_back(Slot{nullptr, kFirstGeneration});
    } else {
      t.slotOf.erase(entry.first);
      return 0;
    }
    entry.first->second = index;
    t.slots[index].object = *object;
    return makeHandle(index, t.slots[index].generation);
  } catch (const std::bad_alloc &) {
    return 0;  // nothing was changed
  }
}

void *vpMH2Memt(void **block, MH h) {
  void *object = nullptr;
  uint32_t low = static_cast<uint32_t>(h);
  if (low != 0) {
    uint32_t index = low - 1;
    uint32_t generation = static_cast<uint32_t>(h >> 32);
    Table &t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    if (index < t.slots.size() && t.slots[index].generation == generation)
      object = t.slots[index].object;
  }
  if (block != nullptr) *block = object;
  return object;
}

void vMHRetireMemt(void *block) {
  if (block == nullptr) return;
  Table &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  auto known = t.slotOf.find(block);
  if (known == t.slotOf.end()) return;
  uint32_t index = known->second;
  t.slotOf.erase(known);
  retire(t, index);
}

}  // extern "C"
