// The random-number service: SplitMix64 (Steele, Lea and Flood, "Fast
// splittable pseudorandom number generators", OOPSLA 2014), one step per call.
#include "qorv_rand.h"

#include <cstdint>

extern "C" int32_t lNWRand(uint64_t state) {
  auto *word = reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(state));
  if (word == nullptr) return 0;
  uint64_t z = (*word += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  return static_cast<int32_t>(z >> 33);
}
