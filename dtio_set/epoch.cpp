// eDIOSetEpochOrder: a list's global IDs in file order, then permuted by the
// epoch's word.
#include "dtio_set/order.h"
#include "dtio_set/set_internal.h"

extern "C" DIOSET_API int32_t eDIOSetEpochOrder(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                                int32_t shuffle, int64_t *ids) {
  int32_t rc = eDIOSetListIds(set, list, ids);
  if (rc != DIO_OK) return rc;
  dtio_set::epochOrder(ids, lDIOSetNumRecs(set, list), seed, epoch, shuffle != 0);
  return DIO_OK;
}
