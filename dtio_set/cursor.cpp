// List cursors of a set: each list's order of an epoch, held by the set, and
// the records drawn from it one after the other.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dtio_set/set_internal.h"

namespace {

// Draws ahead whose records are fetched into the cache, as the core's
// in-memory draws do: the caller takes one record per call, so without
// help each record's cache miss waits for the one before.
constexpr size_t kAhead = DIOSetCursor::kAhead;

bool listOk(int32_t list) { return list >= 0 && list <= 3; }

// The cursor's order: the epoch's (shuffle != 0) or the file order.  On a
// failure the cursor is left unbuilt, so that it starts again at the file
// order.
int32_t build(DIOSet &set, DIOSetCursor &c, int32_t list, uint64_t seed, uint64_t epoch, int32_t shuffle) {
  c.built = false;
  c.next = c.end = 0;
  std::fill(c.aheadAt, c.aheadAt + kAhead, size_t{0});
  const size_t n = static_cast<size_t>(lDIOSetNumRecs(&set, list));
  if (n != c.n || !c.ids) {  // an order of the same length reuses its storage
    c.ids.reset();
    c.n = 0;
    if (n <= SIZE_MAX / sizeof(int64_t)) c.ids.reset(static_cast<int64_t *>(std::malloc(n ? n * sizeof(int64_t) : 1)));
    if (!c.ids)
      return dtio_set::failSet(set, DIO_ERR_NOMEM, "no memory for the order of list " + std::to_string(list));
    c.n = n;
  }
  int32_t rc = eDIOSetEpochOrder(&set, list, seed, epoch, shuffle, c.ids.get());
  if (rc != DIO_OK) return rc;
  c.built = true;
  c.end = c.n;
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetRewind(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                            int32_t shuffle) {
  if (!set || !listOk(list)) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  return build(*set, set->cursors[list], list, seed, epoch, shuffle);
}

namespace {

// Every draw but the common one: the refusals, a first draw's file order,
// the end, a failed read.
__attribute__((noinline)) int32_t nextSlow(DIOSet *set, int32_t list, int64_t *id, void **inputs, float **outputs) {
  if (id) *id = -1;
  if (inputs) *inputs = nullptr;
  if (outputs) *outputs = nullptr;
  if (!set || !listOk(list)) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  DIOSetCursor &c = set->cursors[list];
  if (!c.built) {  // as after the core's set-up: the file order, from its start
    int32_t rc = build(*set, c, list, 0, 0, 0);
    if (rc != DIO_OK) return rc;
  }
  if (c.next >= c.end) return dtio_set::failSet(*set, DIO_ERR_END, "end of list " + std::to_string(list));
  const int64_t g = c.ids.get()[c.next];
  if (inputs || outputs) {
    int32_t rc = dtio_set::recordById(*set, g, inputs, outputs);
    if (rc != DIO_OK) return rc;  // the cursor stays on the record
  }
  ++c.next;
  if (id) *id = g;
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetNext(DIOSet *set, int32_t list, int64_t *id, void **inputs,
                                          float **outputs) {
  // The common draw (a built cursor short of its end, a record wanted),
  // with as little as possible between one draw's read and the next.
  if (__builtin_expect(set && static_cast<uint32_t>(list) <= 3u && set->setUp && (inputs || outputs), 1)) {
    DIOSetCursor &c = set->cursors[list];
    const size_t at = c.next;
    if (__builtin_expect(at < c.end, 1)) {
      const int64_t *ids = c.ids.get();
      const int64_t g = ids[at];
      if (set->anyInMemory) {
        // This place's slot, then the same slot refilled for kAhead places on.
        const size_t slot = at % kAhead;
        const bool held = c.aheadAt[slot] == at + 1;
        void *in = c.aheadIn[slot];
        float *out = c.aheadOut[slot];
        c.aheadAt[slot] = 0;
        if (at + kAhead < c.end && dtio_set::lookAhead(*set, ids[at + kAhead], &c.aheadIn[slot], &c.aheadOut[slot]))
          c.aheadAt[slot] = at + kAhead + 1;
        if (held) {
          if (inputs) *inputs = in;
          if (outputs) *outputs = out;
          c.next = at + 1;
          if (id) *id = g;
          return DIO_OK;
        }
      }
      const int32_t rc = dtio_set::recordById(*set, g, inputs, outputs);
      if (__builtin_expect(rc != DIO_OK, 0)) {
        if (id) *id = -1;
        return rc;  // the cursor stays on the record
      }
      c.next = at + 1;
      if (id) *id = g;
      return DIO_OK;
    }
  }
  return nextSlow(set, list, id, inputs, outputs);
}
