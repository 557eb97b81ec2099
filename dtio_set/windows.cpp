// Orders in windows of shards: the epoch permutes the shards and shuffles
// the records of each window of consecutive shards of that permutation
// (dtio_set.h and docs/format.md define it).
#include <cstdint>
#include <string>
#include <vector>

#include "dtio_set/order.h"
#include "dtio_set/set_internal.h"

namespace {

// The shards in the epoch's order (shuffle), else in manifest order.
std::vector<int64_t> permutation(const DIOSet &set, uint64_t seed, uint64_t epoch, bool shuffle = true) {
  std::vector<int64_t> perm(set.shards.size());
  if (shuffle) {
    dtio_set::shardPermutation(static_cast<int64_t>(perm.size()), seed, epoch, perm.data());
  } else {
    for (size_t k = 0; k < perm.size(); ++k) perm[k] = static_cast<int64_t>(k);
  }
  return perm;
}

// Shard s's records of list (0 to 3; 3: its list 0 then its list 1) as
// global IDs from ids on.
int32_t shardRecords(DIOSet &set, DIOShard &s, int32_t list, int64_t *&ids) {
  const int64_t count = list == 3 ? s.entry.lists[0] + s.entry.lists[1] : s.entry.lists[list];
  if (count == 0) return DIO_OK;  // nothing of it is needed, present or not
  if (!s.present) return dtio_set::absentShard(set, s);
  for (int32_t part = list == 3 ? 0 : list; part <= (list == 3 ? 1 : list); ++part) {
    const int32_t rc = dtio_set::shardList(set, s, part, ids);
    if (rc != DIO_OK) return rc;
  }
  return DIO_OK;
}

// Window j of perm into ids; shuffled with its word when shuffle.
int32_t window(DIOSet &set, const std::vector<int64_t> &perm, int32_t list, uint64_t seed, uint64_t epoch,
               int64_t width, int64_t j, bool shuffle, int64_t *ids, int64_t *n) {
  const int64_t S = static_cast<int64_t>(perm.size());
  int64_t *at = ids;
  for (int64_t p = j * width; p < S && p < (j + 1) * width; ++p) {
    int32_t rc = shardRecords(set, set.shards[static_cast<size_t>(perm[static_cast<size_t>(p)])], list, at);
    if (rc != DIO_OK) return rc;
  }
  *n = at - ids;
  if (shuffle) dtio_set::shuffleIds(ids, *n, dtio_set::windowWord(seed, epoch, static_cast<uint64_t>(j) + 1));
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetShardOrder(const DIOSet *set, uint64_t seed, uint64_t epoch, int32_t *perm) {
  if (!set || !perm) return DIO_ERR_ARG;
  const std::vector<int64_t> p = permutation(*set, seed, epoch);
  for (size_t k = 0; k < p.size(); ++k) perm[k] = static_cast<int32_t>(p[k]);
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetWindowIds(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                               int32_t width, int64_t j, int32_t shuffle, int64_t *ids) {
  if (!set) return DIO_ERR_ARG;
  const int64_t S = static_cast<int64_t>(set->shards.size());
  if (!ids || list < 0 || list > 3 || width < 1 || j < 0 || j > (S - 1) / width)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "no window " + std::to_string(j) + " of width " + std::to_string(width) +
                                                    " over list " + std::to_string(list));
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  int64_t n = 0;
  return window(*set, permutation(*set, seed, epoch, shuffle != 0), list, seed, epoch, width, j, shuffle != 0, ids,
                &n);
}

extern "C" DIOSET_API int32_t eDIOSetEpochOrderInWindows(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch,
                                                         int32_t shuffle, int32_t width, int64_t *ids) {
  if (!set) return DIO_ERR_ARG;
  if (!ids || list < 0 || list > 3 || width < 1)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "a window of " + std::to_string(width) + " shards over list " +
                                                    std::to_string(list));
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  const std::vector<int64_t> perm = permutation(*set, seed, epoch, shuffle != 0);
  const int64_t S = static_cast<int64_t>(perm.size());
  int64_t *at = ids;
  for (int64_t j = 0; j * width < S; ++j) {
    int64_t n = 0;
    const int32_t rc = window(*set, perm, list, seed, epoch, width, j, shuffle != 0, at, &n);
    if (rc != DIO_OK) return rc;
    at += n;
  }
  return DIO_OK;
}
