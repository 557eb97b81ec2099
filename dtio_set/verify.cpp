// Shards read by position from the files the set checked (eDIOSetReadRec),
// their headers as read at open, and the whole-file check (eDIOSetVerify).
#include <string>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"

namespace dtio_set {

void closeReadFile(DIOSet &set) {
  if (set.readFd >= 0) nXDIOClose(set.readFd);
  set.readFd = -1;
  set.readShard = -1;
}

}  // namespace dtio_set

extern "C" DIOSET_API int32_t eDIOSetShardHeader(const DIOSet *set, int32_t k, DIOHdr *hdr, int64_t *bytes) {
  if (!set || k < 0 || static_cast<size_t>(k) >= set->shards.size()) return DIO_ERR_ARG;
  const DIOShard &s = set->shards[static_cast<size_t>(k)];
  if (hdr) *hdr = s.hdr;
  if (bytes) *bytes = s.entry.bytes;
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetReadRec(DIOSet *set, int64_t id, uint32_t *words) {
  if (!set) return DIO_ERR_ARG;
  if (!words || id < 0 || id >= set->records)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "record " + std::to_string(id) + " is not in the set");
  const size_t k = dtio_set::shardOf(*set, id);
  DIOShard &s = set->shards[k];
  const int32_t r = static_cast<int32_t>(id - s.firstId);
  if (!s.present) return dtio_set::absentShard(*set, s);
  if (set->setUp) {
    const int32_t rc = eDIOReadRec(s.h, words, r);
    if (rc != DIO_OK)
      return dtio_set::failSet(*set, rc, s.entry.path + ": record " + std::to_string(r) + ": " + dtio_set::codeText(rc));
    return DIO_OK;
  }
  if (set->readShard != static_cast<int32_t>(k)) {
    dtio_set::closeReadFile(*set);
    std::string why;
    const int32_t rc = dtio_set::openShard(*set, s, true, &set->readFd, why);
    if (rc != DIO_OK) return dtio_set::failSet(*set, rc, why);
    set->readShard = static_cast<int32_t>(k);
  }
  const int64_t recBytes = 4 * (1 + static_cast<int64_t>(set->nIn) + set->nOut);
  const int64_t at = 44 + r * recBytes;
  const bool ok = at + recBytes <= INT32_MAX && lXDIOSeek(set->readFd, static_cast<int32_t>(at), XDIO_SEEK_SET) == at &&
                  nXDIORead(set->readFd, words, static_cast<int32_t>(recBytes)) == recBytes;
  if (!ok)
    return dtio_set::failSet(*set, DIO_ERR_READ, s.entry.path + ": record " + std::to_string(r) + ": " +
                                                     dtio_set::codeText(DIO_ERR_READ));
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetVerify(DIOSet *set, int32_t k, int32_t *verified) {
  if (verified) *verified = 0;
  if (!set) return DIO_ERR_ARG;
  if (k < -1 || k >= static_cast<int32_t>(set->shards.size()))
    return dtio_set::failSet(*set, DIO_ERR_ARG, "no shard " + std::to_string(k));
  int32_t count = 0;
  for (size_t j = k < 0 ? 0 : static_cast<size_t>(k); j < (k < 0 ? set->shards.size() : static_cast<size_t>(k) + 1);
       ++j) {
    const DIOShard &s = set->shards[j];
    if (!s.present) return dtio_set::absentShard(*set, s);
    std::string why;
    int32_t fd = -1;
    int32_t rc = dtio_set::openShard(*set, s, true, &fd, why);
    if (rc != DIO_OK) return dtio_set::failSet(*set, rc, why);
    if (s.entry.hasFileCrc) {
      rc = dtio_set::checkWhole(s.entry, fd, why);
      ++count;
    }
    nXDIOClose(fd);
    if (rc != DIO_OK) return dtio_set::failSet(*set, rc, why);
  }
  if (verified) *verified = count;
  return DIO_OK;
}
