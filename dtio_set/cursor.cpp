// List cursors of a set: each list's order of an epoch, held by the set, and
// the records drawn from it one after the other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dtio_set/set_internal.h"

namespace {

bool listOk(int32_t list) { return list >= 0 && list <= 3; }

// The cursor's order: the epoch's (shuffle != 0) or the file order.  On a
// failure the cursor is left unbuilt, so that it starts again at the file
// order.
int32_t build(DIOSet &set, DIOSetCursor &c, int32_t list, uint64_t seed, uint64_t epoch, int32_t shuffle) {
  c.built = false;
  c.next = 0;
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
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetRewind(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                            int32_t shuffle) {
  if (!set || !listOk(list)) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  return build(*set, set->cursors[list], list, seed, epoch, shuffle);
}

extern "C" DIOSET_API int32_t eDIOSetNext(DIOSet *set, int32_t list, int64_t *id, void **inputs,
                                          float **outputs) {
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
  if (c.next >= c.n) return dtio_set::failSet(*set, DIO_ERR_END, "end of list " + std::to_string(list));
  const int64_t g = c.ids.get()[c.next];
  int32_t rc = inputs || outputs ? eDIOSetDataByID(set, g, inputs, outputs) : DIO_OK;
  if (rc != DIO_OK) return rc;  // the cursor stays on the record
  ++c.next;
  if (id) *id = g;
  return DIO_OK;
}
