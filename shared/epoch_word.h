// The generator word of an epoch, shared by the set library's orders and
// the Python package's (header-only), so that a set of one file orders
// exactly as that file does: fmix(seed ^ fmix(epoch + 1)), fmix being
// SplitMix64's output function.
#ifndef QORV_SHARED_EPOCH_WORD_H
#define QORV_SHARED_EPOCH_WORD_H

#include <cstdint>

namespace dtio_set {

inline uint64_t fmix64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9u;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBu;
  z ^= z >> 31;
  return z;
}

inline uint64_t epochWord(uint64_t seed, uint64_t epoch) { return fmix64(seed ^ fmix64(epoch + 1)); }

}  // namespace dtio_set

#endif  // QORV_SHARED_EPOCH_WORD_H
