// Records of a set by global ID, its lists, shards and classes.
#include <string>

#include "dtio_set/set_internal.h"

namespace dtio_set {

// Binary search for the shard that holds global ID id. Callers check id against the set's record
// count first, because an ID past the end would still yield the last shard. With firstIds 0, 5, 5,
// 9 and id 5, mid 2 moves lo to 2, mid 3 moves hi to 3, and shard 2 is returned; shard 1 is empty.
size_t shardOf(const DIOSet &set, int64_t id) {
  // The last shard whose firstId <= id: of shards sharing a firstId only the
  // last one holds records (an empty shard at the end starts past every ID).
  size_t lo = 0, hi = set.shards.size();
  // Shard lo starts at or before id, and shard hi, if there is one, starts after it.
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    if (set.shards[mid].firstId <= id) lo = mid;
    else hi = mid;
  }
  return lo;
}

}  // namespace dtio_set

extern "C" DIOSET_API int32_t nDIOSetShards(const DIOSet *set) {
  return set ? static_cast<int32_t>(set->shards.size()) : -1;
}

extern "C" DIOSET_API int64_t lDIOSetNumRecs(const DIOSet *set, int32_t list) {
  if (!set) return -1;
  if (list == -1) return set->records;
  if (list >= 0 && list <= 2) return set->lists[list];
  // Must equal the number of IDs eDIOSetListIds writes for list 3, since callers size their
  // buffers by it.
  if (list == 3) return set->lists[0] + set->lists[1];
  return -1;
}

extern "C" DIOSET_API int32_t eDIOSetShardInfo(const DIOSet *set, int32_t k, const char **path,
                                               int64_t *firstId, int64_t *nRecs) {
  if (!set || k < 0 || static_cast<size_t>(k) >= set->shards.size()) return DIO_ERR_ARG;
  const DIOShard &s = set->shards[static_cast<size_t>(k)];
  if (path) *path = s.entry.path.c_str();
  if (firstId) *firstId = s.firstId;
  if (nRecs) *nRecs = s.entry.records;
  return DIO_OK;
}

extern "C" DIOSET_API int32_t nDIOSetShardInMemory(const DIOSet *set, int32_t k) {
  if (!set || !set->setUp || k < 0 || static_cast<size_t>(k) >= set->shards.size()) return -1;
  return set->shards[static_cast<size_t>(k)].inMemory ? 1 : 0;
}

extern "C" DIOSET_API int32_t eDIOSetDataByID(DIOSet *set, int64_t id, void **inputs, float **outputs) {
  // Cleared before the first check, so that the early returns leave null too.
  if (inputs) *inputs = nullptr;
  if (outputs) *outputs = nullptr;
  if (!set) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  if (id < 0 || id >= set->records)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "record " + std::to_string(id) + " is outside the set");
  DIOShard &s = set->shards[dtio_set::shardOf(*set, id)];
  int32_t r = static_cast<int32_t>(id - s.firstId);
  // A shard that was only opened has no core set-up behind it, so its record is read by position
  // into the shard's own buffer.
  int32_t rc = s.openedOnly ? dtio_set::readByPosition(s, set->nIn, r, inputs, outputs)
                            : eDIODataByID(s.dio, r, inputs, outputs);
  if (rc != DIO_OK && inputs) *inputs = nullptr;
  if (rc != DIO_OK && outputs) *outputs = nullptr;
  if (rc != DIO_OK)
    return dtio_set::failSet(*set, rc,
                             s.entry.path + ": record " + std::to_string(id - s.firstId) + ": " +
                                 dtio_set::codeText(rc));
  return DIO_OK;
}

namespace {

// Shard s's list (0 to 2) in its file order, as global IDs, from ids on.
int32_t shardList(DIOSet &set, DIOShard &s, int32_t list, int64_t *&ids) {
  // ids is a reference and moves past each ID written, so the next shard's list continues where
  // this one ended.
  if (s.openedOnly) {
    for (int32_t r : s.list[list]) *ids++ = s.firstId + r;
    return DIO_OK;
  }
  int32_t rc = eDIORewind(s.dio, list, 0);
  // Bounded by the shard's recorded list length, which keeps the writes within the caller's
  // buffer.
  for (int64_t n = 0; rc == DIO_OK && n < s.entry.lists[list]; ++n) {
    int32_t id = 0;
    rc = eDIONxtDataID(s.dio, list, 0, &id);
    if (rc == DIO_OK) *ids++ = s.firstId + id;
  }
  // Runs after a failure as well, so the shard's cursor is not left partway; rc keeps the loop's
  // result.
  eDIORewind(s.dio, list, 0);
  if (rc != DIO_OK)
    return dtio_set::failSet(set, rc, s.entry.path + ": list " + std::to_string(list) + ": " + dtio_set::codeText(rc));
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetListIds(DIOSet *set, int32_t list, int64_t *ids) {
  if (!set || !ids || list < 0 || list > 3) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  // For list 3 the outer loop takes part 0 through all shards before part 1; any other list runs
  // once.
  for (int32_t part = list == 3 ? 0 : list; part <= (list == 3 ? 1 : list); ++part)
    for (DIOShard &s : set->shards) {
      int32_t rc = shardList(*set, s, part, ids);
      if (rc != DIO_OK) return rc;
    }
  return DIO_OK;
}

extern "C" DIOSET_API int32_t nDIOSetGetClass(DIOSet *set, int64_t id) {
  if (!set || !set->setUp || !set->findings.classes || id < 0 || id >= set->records) return -1;
  size_t k = dtio_set::shardOf(*set, id);
  DIOShard &s = set->shards[k];
  int32_t r = static_cast<int32_t>(id - s.firstId);
  // The shard's own class number means nothing set-wide until classMap[k] translates it; -1 here,
  // or a negative map entry, leads to the comparison by output below.
  int32_t local = s.openedOnly ? -1 : nDIOGetClass(s.dio, r);
  if (local >= 0 && k < set->findings.classMap.size()) {
    const std::vector<int32_t> &map = set->findings.classMap[k];
    if (static_cast<size_t>(local) < map.size() && map[static_cast<size_t>(local)] >= 0)
      return map[static_cast<size_t>(local)];
  }
  // A record whose output its shard never saw in lists 0 and 1 (as in a
  // shard of list 2 only) may still match a class of another shard.
  float *out = nullptr;
  int32_t rc = s.openedOnly ? dtio_set::readByPosition(s, set->nIn, r, nullptr, &out)
                            : eDIODataByID(s.dio, r, nullptr, &out);
  // A failed read gives -1 without recording a message in the set.
  return rc == DIO_OK && out ? dtio_set::mergedClassOf(set->findings, out) : -1;
}
