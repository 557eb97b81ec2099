#include "dtio_set/order.h"

#include <cstddef>
#include <cstdint>

#include "host/qorv_rand.h"

namespace dtio_set {

namespace {
uint64_t draw31(uint64_t &word) {
  return static_cast<uint32_t>(lNWRand(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&word))));
}
}  // namespace

int64_t drawSwapIndex(uint64_t &word, int64_t i, int64_t n) {
  const uint64_t left = static_cast<uint64_t>(n - i);
  if (left <= 0x7FFFFFFFu)  // the narrow division is the fast one, and gives the same
    return i + static_cast<int64_t>(static_cast<uint32_t>(draw31(word)) % static_cast<uint32_t>(left));
  // Drawn in its own statement because the order of two calls within one expression is
  // unspecified, and swapping them would change the permutation.
  const uint64_t hi = draw31(word);
  const uint64_t r = (hi << 31) | draw31(word);
  return i + static_cast<int64_t>(r % left);
}

void shuffleIds(int64_t *ids, int64_t n, uint64_t word) {
  // The swap places are drawn kAhead steps early (the draws do not depend on
  // the IDs) so that each place's cache line is fetched before its swap.
  constexpr int64_t kAhead = 16;
  int64_t ahead[kAhead];
  for (int64_t k = 0; k < kAhead && k < n; ++k) ahead[k] = drawSwapIndex(word, k, n);
  for (int64_t i = 0; i < n; ++i) {
    int64_t &slot = ahead[i % kAhead];
    const int64_t j = slot;
    if (i + kAhead < n) {
      // j is already copied out, so the slot can take the draw for i + 16. With n = 20, refills
      // happen at i = 0 to 3 and yield draws 16 to 19 in order.
      slot = drawSwapIndex(word, i + kAhead, n);
      __builtin_prefetch(ids + slot, 1);
    }
    const int64_t t = ids[i];
    ids[i] = ids[j];
    ids[j] = t;
  }
}

void epochOrder(int64_t *ids, int64_t n, uint64_t seed, uint64_t epoch, bool shuffle) {
  if (shuffle) shuffleIds(ids, n, epochWord(seed, epoch));
}

void shardPermutation(int64_t nShards, uint64_t seed, uint64_t epoch, int64_t *perm) {
  for (int64_t k = 0; k < nShards; ++k) perm[k] = k;
  shuffleIds(perm, nShards, windowWord(seed, epoch, 0));
}

std::vector<int64_t> samplerPart(const int64_t *order, int64_t n, int64_t rank, int64_t world, bool dropLast) {
  std::vector<int64_t> part;
  if (n <= 0 || world < 1 || rank < 0 || rank >= world) return part;
  const int64_t perRank = dropLast ? n / world : n / world + (n % world != 0);
  part.reserve(static_cast<size_t>(perRank));
  for (int64_t k = 0; k < perRank; ++k) {
    const int64_t p = rank + k * world;  // below perRank * world, at most n + world - 1
    // With n = 5, world = 2 and no dropping, rank 1 takes positions 1, 3 and 5, and 5 wraps to 0.
    part.push_back(order[p % n]);
  }
  return part;
}

bool makeBatchSplit(int64_t n, int64_t batchSize, int64_t world, bool dropLast, BatchSplit &split) {
  split = BatchSplit{};
  if (n < 0 || batchSize < 1 || world < 1) return false;
  split.n = n;
  split.batchSize = batchSize;
  split.world = world;
  split.dropLast = dropLast;
  split.nb = dropLast ? n / batchSize : n / batchSize + (n % batchSize != 0);
  split.perRank = dropLast ? split.nb / world : split.nb / world + (split.nb % world != 0);
  return true;
}

bool rankBatch(const BatchSplit &split, int64_t rank, int64_t j, int64_t &lo, int64_t &hi) {
  if (rank < 0 || rank >= split.world || j < 0 || j >= split.perRank) return false;
  int64_t g = rank + split.world * j;
  // nb is above 0 here, since nb = 0 gives perRank = 0 and the range test has already refused j.
  if (g >= split.nb) g %= split.nb;
  lo = g * split.batchSize;
  hi = lo + split.batchSize < split.n ? lo + split.batchSize : split.n;
  return true;
}

}  // namespace dtio_set
