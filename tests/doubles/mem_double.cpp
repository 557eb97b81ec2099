// Counting allocator with scripted failures.  New blocks are filled with a
// pattern, since callers must not rely on cleared memory.
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/qorv_mem.h"
#include "tests/doubles/host_doubles.h"

namespace doubles {

namespace {

struct MemState {
  std::unordered_map<void *, uint32_t> live;
  std::vector<uint32_t> sizes;
  std::vector<int> failAt;
  int failFrom = 0;  // this allocation and every later one fail (0: none)
  int calls = 0;
  int badFrees = 0;
};

MemState &state() {
  static MemState s;
  return s;
}

}  // namespace

void resetMemory() {
  for (auto &block : state().live) std::free(block.first);
  state() = MemState();
}
int64_t liveBlocks() { return static_cast<int64_t>(state().live.size()); }
int allocations() { return state().calls; }
const std::vector<uint32_t> &allocationSizes() { return state().sizes; }
int badFrees() { return state().badFrees; }
void failAllocNth(int nth) { state().failAt.push_back(state().calls + nth); }
void failAllocFrom(int nth) { state().failFrom = state().calls + nth; }

}  // namespace doubles

extern "C" {

void *vpMalloc(uint32_t size) {
  auto &s = doubles::state();
  doubles::noteCall(doubles::Service::Alloc, __builtin_return_address(0));
  int n = ++s.calls;
  s.sizes.push_back(size);
  if (s.failFrom != 0 && n >= s.failFrom) {
    doubles::noteFault(doubles::Service::Alloc);
    return nullptr;
  }
  for (auto it = s.failAt.begin(); it != s.failAt.end(); ++it) {
    if (*it == n) {
      s.failAt.erase(it);
      doubles::noteFault(doubles::Service::Alloc);
      return nullptr;
    }
  }
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) return nullptr;
  std::memset(p, 0xA5, size);
  s.live[p] = size;
  return p;
}

void vFree(void *p) {
  auto &s = doubles::state();
  auto it = s.live.find(p);
  if (it == s.live.end()) {
    ++s.badFrees;
    return;
  }
  doubles::retireBlock(p);
  std::memset(p, 0x5A, it->second);  // a use after release reads garbage
  std::free(p);
  s.live.erase(it);
}

}  // extern "C"
