// Epoch orders of a set: one permutation of a list's global IDs, a function
// of (seed, epoch) alone, and each rank's part of it.
#ifndef QORV_DTIO_SET_ORDER_H
#define QORV_DTIO_SET_ORDER_H

#include <cstdint>
#include <vector>

#include "shared/epoch_word.h"

namespace dtio_set {

// One step of the forward swap loop: the place j in [i, n) that place i
// swaps with, advancing word.  While n - i fits 31 bits one lNWRand draw
// is taken, as the core's shuffle and the Python package do (so that a set of
// one shard orders exactly as its file); past that two draws make 62 bits.
// 0 <= i < n.
int64_t drawSwapIndex(uint64_t &word, int64_t i, int64_t n);

// The forward swap loop over ids[0..n-1] with the given word.
void shuffleIds(int64_t *ids, int64_t n, uint64_t word);

// The epoch order in place: ids holds the list's IDs in file order; with
// shuffle they are permuted by the loop with epochWord(seed, epoch).
void epochOrder(int64_t *ids, int64_t n, uint64_t seed, uint64_t epoch, bool shuffle);

// Orders in windows of shards (dtio_set.h): the word of part k of an
// epoch's windowed order (k = 0 the shard permutation, k = j + 1 window j).
inline uint64_t windowWord(uint64_t seed, uint64_t epoch, uint64_t k) {
  return fmix64(epochWord(seed, epoch) ^ fmix64(k + 1));
}
// The shard permutation of an epoch: perm[0..nShards-1].
void shardPermutation(int64_t nShards, uint64_t seed, uint64_t epoch, int64_t *perm);

// A rank's part as the package's sampler takes it: num_samples = n / world
// (dropLast) or its ceiling; the order repeats from its start up to
// num_samples * world entries, and rank r takes every world-th from r.
// Empty when n == 0 or world < 1 or rank is outside 0..world-1.
std::vector<int64_t> samplerPart(const int64_t *order, int64_t n, int64_t rank, int64_t world, bool dropLast);

// Batches as the package's batches() split them: nb global batches of
// batchSize (the last shorter unless dropLast drops it), rank r of world
// taking global batches r, r + world, ... (perRank of them, wrapping modulo
// nb as padding when the ranks' counts differ).
struct BatchSplit {
  int64_t n = 0, batchSize = 1, world = 1, nb = 0, perRank = 0;
  bool dropLast = false;
};
// false for batchSize < 1 or world < 1 (split left empty).
bool makeBatchSplit(int64_t n, int64_t batchSize, int64_t world, bool dropLast, BatchSplit &split);
// Order positions [lo, hi) of rank's local batch j (0 <= j < perRank); false
// when rank or j is out of range.
bool rankBatch(const BatchSplit &split, int64_t rank, int64_t j, int64_t &lo, int64_t &hi);

}  // namespace dtio_set

#endif
