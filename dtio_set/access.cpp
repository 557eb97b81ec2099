// Records of a set by global ID, its lists, shards and classes.
#include <string>

#include "dtio_set/set_internal.h"

namespace dtio_set {

int32_t failRecord(DIOSet &set, const DIOShard &s, int32_t r, int32_t rc, void **inputs, float **outputs) {
  if (inputs) *inputs = nullptr;
  if (outputs) *outputs = nullptr;
  if (!s.present) return absentShard(set, s);
  return failSet(set, rc, s.entry.path + ": record " + std::to_string(r) + ": " + codeText(rc));
}

bool lookAhead(DIOSet &set, int64_t id, void **inputs, float **outputs) {
  DIOShard &s = set.shards[shardOf(set, id)];
  if (!s.inMemory) return false;  // a file-mode look-up would read the record
  // In memory the core hands out pointers into its data without touching it.
  if (eDIODataByID(s.dio, static_cast<int32_t>(id - s.firstId), inputs, outputs) != DIO_OK) return false;
  __builtin_prefetch(*inputs);
  __builtin_prefetch(*outputs);
  return true;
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

namespace {

// The refusals of eDIOSetDataByID, out of its line.
__attribute__((noinline)) int32_t refuseById(DIOSet *set, int64_t id, void **inputs, float **outputs) {
  if (inputs) *inputs = nullptr;
  if (outputs) *outputs = nullptr;
  if (!set) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  return dtio_set::failSet(*set, DIO_ERR_ARG, "record " + std::to_string(id) + " is outside the set");
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetDataByID(DIOSet *set, int64_t id, void **inputs, float **outputs) {
  if (__builtin_expect(set && set->setUp && id >= 0 && id < set->records, 1))
    return dtio_set::recordById(*set, id, inputs, outputs);
  return refuseById(set, id, inputs, outputs);
}

// Shard s's list (0 to 2) in its file order, as global IDs, from ids on.
int32_t dtio_set::shardList(DIOSet &set, DIOShard &s, int32_t list, int64_t *&ids) {
  if (s.openedOnly) {
    for (int32_t r : s.list[list]) *ids++ = s.firstId + r;
    return DIO_OK;
  }
  // In chunks, one call each: exactly the list's length is drawn, so the
  // draws never wrap (which would reshuffle the shard's list 0).
  int32_t rc = eDIORewind(s.dio, list, 0);
  int32_t chunk[4096];
  for (int64_t left = s.entry.lists[list]; rc == DIO_OK && left > 0;) {
    const int32_t n = left < 4096 ? static_cast<int32_t>(left) : 4096;
    rc = eDIODataChunk(s.dio, list, n, chunk);
    for (int32_t k = 0; rc == DIO_OK && k < n; ++k) *ids++ = s.firstId + chunk[k];
    left -= n;
  }
  eDIORewind(s.dio, list, 0);
  if (rc != DIO_OK)
    return dtio_set::failSet(set, rc, s.entry.path + ": list " + std::to_string(list) + ": " + dtio_set::codeText(rc));
  return DIO_OK;
}


extern "C" DIOSET_API int32_t eDIOSetListIds(DIOSet *set, int32_t list, int64_t *ids) {
  if (!set || !ids || list < 0 || list > 3) return DIO_ERR_ARG;
  if (!set->setUp) return dtio_set::failSet(*set, DIO_ERR_NODATA, "the set is not set up");
  const int32_t absent = dtio_set::firstAbsent(*set);
  if (absent >= 0) return dtio_set::absentShard(*set, set->shards[static_cast<size_t>(absent)]);
  for (int32_t part = list == 3 ? 0 : list; part <= (list == 3 ? 1 : list); ++part)
    for (DIOShard &s : set->shards) {
      int32_t rc = dtio_set::shardList(*set, s, part, ids);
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
