#include "dtio/access/lists.h"

#include "dtio/internal.h"

namespace dtio {

bool recordAvailable(const DIO *dio, int32_t id) {
  if (id < 0 || id >= dio->hdr.nRecs) return false;
  if (!(dio->flags & DIO_INMEM)) return true;  // the file holds them all
  // data ends where list 0 begins, less at most a 4-byte alignment gap,
  // which set-up leaves there only when records are longer than one word:
  // record id is held when its end is not past that point (a product, so
  // that no division is needed).
  const int64_t held = bytesBetween(dio->data, dio->recPtr[0]);
  return (static_cast<int64_t>(id) + 1) * 4 * static_cast<int64_t>(dio->stride) <= held;
}

int32_t entryToId(const DIO *dio, int32_t k, int32_t p) {
  int64_t offset, recordBytes;
  if (dio->flags & DIO_INMEM) {
    offset = bytesBetween(dio->data, dio->recPtr[k][p]);
    if (!(dio->flags & DIO_PACKED)) offset -= 4;  // the entry skips the flag word
    recordBytes = 4 * static_cast<int64_t>(dio->stride);
  } else {
    offset = static_cast<int64_t>(dio->recOff[k][p]) - dio->hdr.dataOff - 4;
    recordBytes = 4 * static_cast<int64_t>(dio->hdr.recWords);
  }
  const uint64_t o = static_cast<uint64_t>(offset), b = static_cast<uint64_t>(recordBytes);
  // Both fit 32 bits for every list set-up builds; the narrow division is the fast one.
  if ((o | b) <= UINT32_MAX)
    return static_cast<int32_t>(static_cast<uint32_t>(o) / static_cast<uint32_t>(b));
  return static_cast<int32_t>(o / b);
}

namespace {

constexpr uint32_t kDrawsAhead = 16;  // a power of two
constexpr uint64_t kCachedListBytes = 256 << 10;

// Forward Fisher-Yates in place, one generator call per entry.  The draw is
// reduced as unsigned, so a generator that returns negative values still
// picks a partner inside the list.  The partners are random places in a list
// too big for the nearer caches, so the generator runs kDrawsAhead entries
// ahead of the swaps (the calls and their order are unchanged) and each
// partner is fetched before its swap needs it.
template <typename Entry>
void shuffleList(Entry *list, uint32_t n, uint64_t randState) {
  // A list the nearer caches hold gains nothing from the look-ahead, which
  // then only costs its bookkeeping.
  if (static_cast<uint64_t>(n) * sizeof(Entry) <= kCachedListBytes) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t r = static_cast<uint32_t>(lNWRand(randState));
      const uint32_t j = i + r % (n - i);
      Entry t = list[i];
      list[i] = list[j];
      list[j] = t;
    }
    return;
  }
  uint32_t partner[kDrawsAhead];
  auto draw = [&](uint32_t i) {
    const uint32_t r = static_cast<uint32_t>(lNWRand(randState));
    const uint32_t j = i + r % (n - i);
    partner[i & (kDrawsAhead - 1)] = j;
    __builtin_prefetch(list + j, 1);
  };
  const uint32_t first = n < kDrawsAhead ? n : kDrawsAhead;
  for (uint32_t i = 0; i < first; ++i) draw(i);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t j = partner[i & (kDrawsAhead - 1)];
    if (i + kDrawsAhead < n) draw(i + kDrawsAhead);
    Entry t = list[i];
    list[i] = list[j];
    list[j] = t;
  }
}

}  // namespace

void rewindList(DIO *dio, int32_t k, bool shuffle) {
  if (k == 0 && shuffle) {
    const uint32_t n = static_cast<uint32_t>(listLength(dio, 0));
    if (dio->flags & DIO_INMEM)
      shuffleList(dio->recPtr[0], n, dio->randState);
    else
      shuffleList(dio->recOff[0], n, dio->randState);
  }
  dio->cursor[k] = 0;
}

}  // namespace dtio
