// Partial sets (DIOSET_PARTIAL): a cache of a set whose shards arrive and
// leave.  Shards are attached when their files are there, served by
// position, and detached before their files are removed.
#include <string>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"

namespace dtio_set {

int32_t setUpByPosition(const DIOSet &set, DIOShard &s, bool verify, std::string &why) {
  HeldFd f;
  ShardProbe p;
  int32_t rc = openShard(set, s, true, &f.fd, why);
  if (rc == DIO_OK) {
    std::string what;
    rc = probeShard(f.fd, p, what);
    if (rc != DIO_OK) why = s.entry.path + ": " + what;
  }
  if (rc == DIO_OK) rc = checkProbe(s.entry, p, set.nIn, set.nOut, why);
  if (rc == DIO_OK && verify) rc = checkWhole(s.entry, f.fd, why);
  if (rc == DIO_OK) rc = openForCore(s, f.fd, why);
  if (rc == DIO_OK) rc = openOnly(s, nullptr, set.nIn, why);
  if (rc != DIO_OK) {
    releaseShard(s);
    s.openedOnly = true;
  }
  return rc;
}

void releaseShard(DIOShard &s) {
  if (s.h) eDIOClose(s.h);
  s.h = 0;
  s.dio = nullptr;
  s.inMemory = false;
  s.openedOnly = false;
  s.rec.clear();
  for (std::vector<int32_t> &l : s.list) l.clear();
  s.selection.clear();
}

int32_t firstAbsent(const DIOSet &set) {
  for (size_t k = 0; k < set.shards.size(); ++k)
    if (!set.shards[k].present) return static_cast<int32_t>(k);
  return -1;
}

int32_t absentShard(DIOSet &set, const DIOShard &s) {
  return failSet(set, DIO_ERR_OPEN, s.entry.path + ": not present (a shard of a partial set that is not attached)");
}

}  // namespace dtio_set

namespace {

bool shardOk(const DIOSet *set, int32_t k) { return set && k >= 0 && static_cast<size_t>(k) < set->shards.size(); }

}  // namespace

extern "C" DIOSET_API int32_t nDIOSetShardPresent(const DIOSet *set, int32_t k) {
  if (!shardOk(set, k)) return -1;
  return set->shards[static_cast<size_t>(k)].present ? 1 : 0;
}

extern "C" DIOSET_API int32_t eDIOSetShardEntry(const DIOSet *set, int32_t k, int64_t *bytes, int64_t *lists,
                                                uint32_t *headerCrc, int32_t *hasFileCrc, uint32_t *fileCrc) {
  if (!shardOk(set, k)) return DIO_ERR_ARG;
  const dtio_set::ShardEntry &e = set->shards[static_cast<size_t>(k)].entry;
  if (bytes) *bytes = e.bytes;
  if (lists)
    for (int j = 0; j < 3; ++j) lists[j] = e.lists[j];
  if (headerCrc) *headerCrc = e.headerCrc;
  if (hasFileCrc) *hasFileCrc = e.hasFileCrc ? 1 : 0;
  if (fileCrc) *fileCrc = e.hasFileCrc ? e.fileCrc : 0;
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetCheckShardFile(DIOSet *set, int32_t k, const char *folder, const char *name) {
  if (!set) return DIO_ERR_ARG;
  if (!shardOk(set, k) || !folder || !name)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "no shard " + std::to_string(k) + ", or a null folder or name");
  const dtio_set::ShardEntry &e = set->shards[static_cast<size_t>(k)].entry;
  dtio_set::HeldFd f;
  dtio_set::ShardProbe p;
  std::string what, why;
  int32_t rc = dtio_set::openIn(folder, name, 0, &f.fd, what);
  if (rc == DIO_OK) rc = dtio_set::probeShard(f.fd, p, what);
  if (rc != DIO_OK) return dtio_set::failSet(*set, rc, e.path + ": " + what);
  rc = dtio_set::checkProbe(e, p, set->nIn, set->nOut, why);
  if (rc == DIO_OK) rc = dtio_set::checkWhole(e, f.fd, why);
  if (rc != DIO_OK) return dtio_set::failSet(*set, rc, why);
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetShardAttach(DIOSet *set, int32_t k) {
  if (!set) return DIO_ERR_ARG;
  if (!shardOk(set, k) || !set->partial)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "no shard " + std::to_string(k) + " of a partial set");
  DIOShard &s = set->shards[static_cast<size_t>(k)];
  if (s.present) return DIO_OK;
  dtio_set::HeldFd f;
  dtio_set::ShardProbe p;
  std::string what, why;
  int32_t rc = dtio_set::openIn(set->dir, s.entry.path, set->inFlags, &f.fd, what);
  if (rc == DIO_OK) rc = dtio_set::probeShard(f.fd, p, what);
  if (rc != DIO_OK) return dtio_set::failSet(*set, rc, s.entry.path + ": " + what);
  rc = dtio_set::checkProbe(s.entry, p, set->nIn, set->nOut, why);
  if (rc != DIO_OK) return dtio_set::failSet(*set, rc, why);
  for (const DIOShard &o : set->shards)
    if (o.present && o.id.sameFile(p.id))
      return dtio_set::failSet(*set, DIO_ERR_READ,
                               s.entry.path + " and " + o.entry.path + " are the same file (a shard is listed once)");
  s.id = p.id;
  s.hdr = p.hdr;
  s.present = true;
  s.crcChecked = false;  // a file of its own, not read whole by this set
  if (set->setUp) {
    rc = dtio_set::setUpByPosition(*set, s, false, why);
    if (rc != DIO_OK) {
      s.present = false;
      return dtio_set::failSet(*set, rc, why);
    }
  }
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetShardDetach(DIOSet *set, int32_t k) {
  if (!set) return DIO_ERR_ARG;
  if (!shardOk(set, k) || !set->partial)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "no shard " + std::to_string(k) + " of a partial set");
  DIOShard &s = set->shards[static_cast<size_t>(k)];
  if (set->readShard == k) dtio_set::closeReadFile(*set);
  dtio_set::releaseShard(s);
  s.present = false;
  s.openedOnly = set->setUp;  // its records refused by position
  // Cursors may hold this shard's records in their fetch-ahead slots only
  // in memory mode, which a partial set never uses.
  return DIO_OK;
}
