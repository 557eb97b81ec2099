// Records of a set by global ID, many in one call: grouped by shard, each
// shard's records read together (one read of the file service for a shard
// served by its file), copied into the caller's arrays.
#include <algorithm>
#include <cstring>
#include <string>

#include "dtio_set/set_internal.h"

namespace dtio_set {

namespace {

// Records grouped and read per call of the file service: a bound on the
// scratch (20 bytes a record) whatever count the caller passes.
constexpr int64_t kGatherChunk = 1 << 16;

// Input words a record of s delivers (all shards deliver the same).
int32_t inWordsOf(const DIOShard &s, int32_t nIn) {
  if (!s.openedOnly) return s.dio->nInUsed;
  if (s.selection.empty()) return nIn;
  int32_t n = 0;
  for (int32_t i = 0; i < nIn; ++i) n += static_cast<int32_t>((s.selection[static_cast<size_t>(i >> 5)] >> (i & 31)) & 1u);
  return n;
}

struct Dest {
  unsigned char *in, *out;
  size_t ib, ob;
  unsigned char *inOf(int32_t slot) const { return in + static_cast<size_t>(slot) * ib; }
  unsigned char *outOf(int32_t slot) const { return out + static_cast<size_t>(slot) * ob; }
};

// The n records of shard s at rec[0..n) (numbers in the shard) to the
// destination's places slot[0..n).  0, or a code with *bad the index (into
// rec) of the record that failed and the set's message naming it.
int32_t gatherShard(DIOSet &set, DIOShard &s, const int32_t *rec, const int32_t *slot, int64_t *pos, int32_t n,
                    const Dest &d, int32_t *bad) {
  if (s.inMemory) {
    // The core hands out pointers into its block without touching the
    // record: look a few ahead and fetch their lines.
    constexpr int32_t kAhead = 8;
    void *in[kAhead];
    float *out[kAhead];
    for (int32_t i = 0; i < n + kAhead; ++i) {
      if (i >= kAhead) {
        const int32_t k = i - kAhead;
        if (d.ib > 0) std::memcpy(d.inOf(slot[k]), in[k % kAhead], d.ib);
        if (d.ob > 0) std::memcpy(d.outOf(slot[k]), out[k % kAhead], d.ob);
      }
      if (i >= n) continue;
      const int32_t rc = eDIODataByID(s.dio, rec[i], &in[i % kAhead], &out[i % kAhead]);
      if (rc != DIO_OK) {
        *bad = i;
        return failRecord(set, s, rec[i], rc, nullptr, nullptr);
      }
      __builtin_prefetch(in[i % kAhead]);
      __builtin_prefetch(reinterpret_cast<const char *>(out[i % kAhead]) + d.ob - 1);
    }
    return DIO_OK;
  }
  if (!s.openedOnly && s.dio->selActive == nullptr) {
    // Every input, straight from the file: one read of the file service.
    const int64_t recordBytes = 4 * static_cast<int64_t>(s.dio->hdr.recWords);
    const int64_t first = static_cast<int64_t>(s.dio->hdr.dataOff) + 4;
    for (int32_t i = 0; i < n; ++i) pos[i] = first + rec[i] * recordBytes;
    const int32_t got = nXDIOReadBatch(s.dio->fd, pos, slot, n, static_cast<int32_t>(d.ib + d.ob),
                                       static_cast<int32_t>(d.ib), d.in, d.out);
    if (got == n) return DIO_OK;
    *bad = got < 0 ? 0 : got;
    return failRecord(set, s, rec[*bad], DIO_ERR_READ, nullptr, nullptr);
  }
  // A selection (gathered by the core from its scratch) or a shard served
  // by position: record by record.
  for (int32_t i = 0; i < n; ++i) {
    void *in = nullptr;
    float *out = nullptr;
    const int32_t rc = recordById(set, s.firstId + rec[i], &in, &out);
    if (rc != DIO_OK) {
      *bad = i;
      return rc;
    }
    if (d.ib > 0) std::memcpy(d.inOf(slot[i]), in, d.ib);
    if (d.ob > 0) std::memcpy(d.outOf(slot[i]), out, d.ob);
  }
  return DIO_OK;
}

// key[0..n) (shard << 32 | place) in order of shard, each shard's in order
// of place; scratch holds n keys.  A counting sort where the shards are few
// (the sort of a batch of 256 cost a quarter of a file-mode gather over 4
// shards), a comparison sort otherwise.
void groupByShard(uint64_t *key, int64_t *scratch, int32_t n, size_t shards) {
  constexpr size_t kCounted = 256;
  if (shards > kCounted) {
    std::sort(key, key + n);
    return;
  }
  int32_t start[kCounted + 1] = {};
  for (int32_t i = 0; i < n; ++i) ++start[(key[i] >> 32) + 1];
  for (size_t k = 1; k <= shards; ++k) start[k] += start[k - 1];
  auto *sorted = reinterpret_cast<uint64_t *>(scratch);
  for (int32_t i = 0; i < n; ++i) sorted[start[key[i] >> 32]++] = key[i];
  std::memcpy(key, sorted, static_cast<size_t>(n) * sizeof *key);
}

}  // namespace

}  // namespace dtio_set

extern "C" DIOSET_API int32_t eDIOSetGather(DIOSet *set, const int64_t *ids, int64_t count, void *inputs,
                                            float *outputs, int64_t *failed) {
  if (failed) *failed = -1;
  if (!set || count < 0 || (count > 0 && (!ids || (!inputs && set->nIn > 0) || (!outputs && set->nOut > 0))))
    return set ? dtio_set::failSet(*set, DIO_ERR_ARG, "a null array or a negative count") : DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  if (count == 0) return DIO_OK;
  const int32_t inWords = dtio_set::inWordsOf(set->shards[0], set->nIn);
  const dtio_set::Dest dest{static_cast<unsigned char *>(inputs), reinterpret_cast<unsigned char *>(outputs),
                            4 * static_cast<size_t>(inWords), 4 * static_cast<size_t>(set->nOut)};
  // Scratch, kept by the set for the next call: for each record of a chunk
  // its key (shard, place), its number in the shard, its place, its position.
  const int64_t chunk = count < dtio_set::kGatherChunk ? count : dtio_set::kGatherChunk;
  const size_t need = static_cast<size_t>(chunk) * (sizeof(uint64_t) + 2 * sizeof(int32_t) + sizeof(int64_t));
  if (set->gatherBytes < need) {
    void *fresh = std::malloc(need);
    if (!fresh) return dtio_set::failSet(*set, DIO_ERR_NOMEM, "no memory for the gather's scratch");
    set->gather.reset(static_cast<unsigned char *>(fresh));
    set->gatherBytes = need;
  }
  auto *key = reinterpret_cast<uint64_t *>(set->gather.get());
  auto *pos = reinterpret_cast<int64_t *>(key + chunk);
  auto *rec = reinterpret_cast<int32_t *>(pos + chunk);
  int32_t *slot = rec + chunk;
  for (int64_t from = 0; from < count; from += chunk) {
    const int32_t n = static_cast<int32_t>(count - from < chunk ? count - from : chunk);
    const int64_t *at = ids + from;
    bool oneShard = true;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t id = at[i];
      if (id < 0 || id >= set->records) {
        if (failed) *failed = from + i;
        return dtio_set::failSet(*set, DIO_ERR_ARG, "record " + std::to_string(id) + " is outside the set");
      }
      key[i] = static_cast<uint64_t>(dtio_set::shardOf(*set, id)) << 32 | static_cast<uint32_t>(i);
      oneShard = oneShard && key[i] >> 32 == key[0] >> 32;
    }
    if (!oneShard) dtio_set::groupByShard(key, pos, n, set->shards.size());
    for (int32_t lo = 0; lo < n;) {
      const uint64_t shard = key[lo] >> 32;
      DIOShard &s = set->shards[static_cast<size_t>(shard)];
      int32_t hi = lo;
      for (; hi < n && key[hi] >> 32 == shard; ++hi) {
        slot[hi - lo] = static_cast<int32_t>(key[hi] & 0xffffffffu);
        rec[hi - lo] = static_cast<int32_t>(at[slot[hi - lo]] - s.firstId);
      }
      // Places in the caller's arrays count from this chunk's first record.
      const dtio_set::Dest d{dest.in + static_cast<size_t>(from) * dest.ib, dest.out + static_cast<size_t>(from) * dest.ob,
                             dest.ib, dest.ob};
      int32_t bad = 0;
      const int32_t rc = dtio_set::gatherShard(*set, s, rec, slot, pos, hi - lo, d, &bad);
      if (rc != DIO_OK) {
        if (failed) *failed = from + slot[bad];
        return rc;
      }
      lo = hi;
    }
  }
  return DIO_OK;
}
