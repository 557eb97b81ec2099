// Epoch orders until the shuffled order is built in: the file order only.
// The build uses order.cpp in place of this file once it exists.
#include "dtio_set/set_internal.h"

extern "C" DIOSET_API int32_t eDIOSetEpochOrder(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                                int32_t shuffle, int64_t *ids) {
  (void)seed;
  (void)epoch;
  if (!set) return DIO_ERR_ARG;
  if (shuffle) return dtio_set::failSet(*set, DIO_ERR_ARG, "shuffled epoch orders are not built in");
  return eDIOSetListIds(set, list, ids);
}
