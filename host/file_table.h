// The file service's descriptor numbers: small non-negative integers, the
// lowest free one first, each naming the state of one open file.  Threads
// may open, use and close different descriptors at the same time; finding a
// descriptor takes no lock.
#ifndef QORV_HOST_FILE_TABLE_H
#define QORV_HOST_FILE_TABLE_H

#include <atomic>
#include <cstdint>

#include "file_descriptor.h"

namespace qorv_file {

constexpr int32_t kChunkBits = 8;
constexpr int32_t kChunkSlots = 1 << kChunkBits;

struct Slot {
  std::atomic<bool> live{false};
  Descriptor d;
};

struct Chunk {
  Slot slot[kChunkSlots];
};

// Numbers below kChunkSlots, the ones in use nearly always.  Visible here so
// that every request finds its descriptor without a call.
extern Chunk gFirst;

// tableFind for the numbers that gFirst does not hold.
Descriptor *tableFindBeyondFirst(int32_t id);

// The number now naming a copy of d, or -1 when no number (or no memory) is
// left.
int32_t tableInsert(const Descriptor &d);

// tableFind for the numbers gFirst holds, or null for any other number (the
// caller then asks tableFind): no call, so that a request's fast path needs
// no frame.
inline Descriptor *tableFindFirst(int32_t id) {
  if (static_cast<uint32_t>(id) >= static_cast<uint32_t>(kChunkSlots)) return nullptr;
  Slot &s = gFirst.slot[id];
  return s.live.load(std::memory_order_acquire) ? &s.d : nullptr;
}

// The state that id names, or null when it names nothing.  It stays where it
// is until id is removed.
inline Descriptor *tableFind(int32_t id) {
  if (static_cast<uint32_t>(id) >= static_cast<uint32_t>(kChunkSlots)) return tableFindBeyondFirst(id);
  Slot &s = gFirst.slot[id];
  return s.live.load(std::memory_order_acquire) ? &s.d : nullptr;
}

// Takes id's state out of the table into *out and frees the number; false
// when id names nothing.
bool tableRemove(int32_t id, Descriptor *out);

}  // namespace qorv_file

#endif  // QORV_HOST_FILE_TABLE_H
