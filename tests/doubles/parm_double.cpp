// Handle table double: the same handle format as the real service (index + 1
// low, generation high), with scripted refusals and a lookup count.
#include <vector>

#include "host/qorv_parm.h"
#include "tests/doubles/host_doubles.h"

namespace doubles {

namespace {

// object turns null and generation goes up when the block is retired, so handles given out earlier
// stop matching.
struct Slot {
  void *object;
  uint32_t generation;
};

struct ParmState {
  std::vector<Slot> slots;
  std::vector<int> failAt;
  int failFrom = 0;  // this registration and every later one fail (0: none)
  int registrations = 0;
  int lookups = 0;
};

ParmState &state() {
  static ParmState s;
  return s;
}

}  // namespace

void resetHandles() { state() = ParmState(); }
void failHandleNth(int nth) { state().failAt.push_back(state().registrations + nth); }
void failHandleFrom(int nth) { state().failFrom = state().registrations + nth; }
int lookups() { return state().lookups; }
// Walks every slot because one block may have been registered several times. vFree calls this
// before releasing the block, so a reused address cannot bring an old handle back to life.
void retireBlock(void *block) {
  for (Slot &slot : state().slots) {
    if (slot.object == block) {
      slot.object = nullptr;
      ++slot.generation;
    }
  }
}

}  // namespace doubles

extern "C" {

MH mhMemt2MH(void **object) {
  auto &s = doubles::state();
  doubles::noteCall(doubles::Service::Register, __builtin_return_address(0));
  int n = ++s.registrations;
  if (s.failFrom != 0 && n >= s.failFrom) {
    doubles::noteFault(doubles::Service::Register);
    return 0;
  }
  for (auto it = s.failAt.begin(); it != s.failAt.end(); ++it) {
    if (*it == n) {
      s.failAt.erase(it);
      doubles::noteFault(doubles::Service::Register);
      return 0;
    }
  }
  if (object == nullptr || *object == nullptr) return 0;
  s.slots.push_back(doubles::Slot{*object, 1});
  // The size after push_back is index + 1, so the low half is not 0 and handle 0 stays free to
  // mean failure; the third slot gives 0x100000003.
  return (static_cast<MH>(1) << 32) | s.slots.size();
}

void *vpMH2Memt(void **block, MH h) {
  auto &s = doubles::state();
  ++s.lookups;
  void *object = nullptr;
  uint32_t low = static_cast<uint32_t>(h);
  // Ruling out low 0 first matters: low - 1 would wrap to 4294967295 and index far outside the
  // table.
  if (low != 0 && low <= s.slots.size() && s.slots[low - 1].generation == (h >> 32))
    object = s.slots[low - 1].object;
  if (block != nullptr) *block = object;
  return object;
}

void vMHRetireMemt(void *block) { doubles::retireBlock(block); }

}  // extern "C"
