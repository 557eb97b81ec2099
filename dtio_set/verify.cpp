// Shards read by position from the files the set checked (eDIOSetReadRec),
// their headers as read at open, and the whole-file check (eDIOSetVerify).
#include <algorithm>
#include <string>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"

namespace dtio_set {

void closeReadFile(DIOSet &set) {
  if (set.readFd >= 0) nXDIOClose(set.readFd);
  set.readFd = -1;
  set.readShard = -1;
  set.verifyShard = -1;  // the CRC going along was of that descriptor's reads
}

}  // namespace dtio_set

extern "C" DIOSET_API int32_t eDIOSetShardHeader(const DIOSet *set, int32_t k, DIOHdr *hdr, int64_t *bytes) {
  if (!set || k < 0 || static_cast<size_t>(k) >= set->shards.size()) return DIO_ERR_ARG;
  const DIOShard &s = set->shards[static_cast<size_t>(k)];
  if (hdr) *hdr = s.hdr;
  if (bytes) *bytes = s.entry.bytes;
  return DIO_OK;
}

namespace {

// Check shard k of set whole (fd open on it, or -1 to open it), once.
int32_t checkShardOnce(DIOSet &set, size_t k, int32_t fd) {
  DIOShard &s = set.shards[k];
  if (s.crcChecked || !s.entry.hasFileCrc) return DIO_OK;
  std::string why;
  dtio_set::HeldFd own;
  if (fd < 0) {
    const int32_t rc = dtio_set::openShard(set, s, true, &own.fd, why);
    if (rc != DIO_OK) return dtio_set::failSet(set, rc, why);
    fd = own.fd;
  }
  const int32_t rc = dtio_set::checkWhole(s.entry, fd, why);
  if (rc != DIO_OK) return dtio_set::failSet(set, rc, why);
  s.crcChecked = true;
  return DIO_OK;
}

// Before a read of records r to r + n - 1 of shard k from set.readFd with
// the check going along: start it at the header, go on, or, out of order,
// check the file whole now.
int32_t verifyBefore(DIOSet &set, size_t k, int64_t r) {
  DIOShard &s = set.shards[k];
  if (s.crcChecked || !s.entry.hasFileCrc) return DIO_OK;
  if (set.verifyShard == static_cast<int32_t>(k) && set.verifyNext == r) return DIO_OK;
  set.verifyShard = -1;
  if (r != 0) return checkShardOnce(set, k, set.readFd);
  uint32_t crc = 0;
  std::string why;
  const int32_t rc = dtio_set::crcOfRange(set.readFd, 0, 44, &crc, why);
  if (rc != DIO_OK) return dtio_set::failSet(set, rc, s.entry.path + ": " + why);
  set.verifyShard = static_cast<int32_t>(k);
  set.verifyNext = 0;
  set.verifyCrc = crc;
  return DIO_OK;
}

// After records r to r + n - 1 (bytes at words) were read: the CRC goes on,
// and at the shard's last record the tail is read and the CRC compared.
int32_t verifyAfter(DIOSet &set, size_t k, int64_t r, int64_t n, const uint32_t *words, int64_t recBytes) {
  DIOShard &s = set.shards[k];
  if (set.verifyShard != static_cast<int32_t>(k) || set.verifyNext != r) return DIO_OK;
  set.verifyCrc = dtio_set::crc32c(set.verifyCrc, reinterpret_cast<const uint8_t *>(words),
                                   static_cast<size_t>(n * recBytes));
  set.verifyNext = r + n;
  if (set.verifyNext < s.entry.records) return DIO_OK;
  set.verifyShard = -1;
  std::string why;
  int32_t rc = dtio_set::crcOfRange(set.readFd, 44 + s.entry.records * recBytes, s.entry.bytes, &set.verifyCrc, why);
  if (rc != DIO_OK) return dtio_set::failSet(set, rc, s.entry.path + ": " + why);
  rc = dtio_set::sameCrc(s.entry, set.verifyCrc, why);
  if (rc != DIO_OK) return dtio_set::failSet(set, rc, why);
  s.crcChecked = true;
  return DIO_OK;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetReadRecsWith(DIOSet *set, int64_t id, int64_t count, uint32_t *words,
                                                  int32_t flags) {
  if (!set) return DIO_ERR_ARG;
  if (flags & ~DIOSET_VERIFY) return dtio_set::failSet(*set, DIO_ERR_ARG, "unknown flags");
  const bool verify = (flags & DIOSET_VERIFY) != 0;
  if (!words || id < 0 || count < 0 || count > set->records - id)
    return dtio_set::failSet(*set, DIO_ERR_ARG,
                             "records " + std::to_string(id) + " to " + std::to_string(id + count - 1) +
                                 " are not all in the set");
  const int64_t recWords = 1 + static_cast<int64_t>(set->nIn) + set->nOut, recBytes = 4 * recWords;
  while (count > 0) {
    const size_t k = dtio_set::shardOf(*set, id);
    DIOShard &s = set->shards[k];
    const int64_t r = id - s.firstId;
    const int64_t here = std::min(count, s.entry.records - r);  // this shard's part
    if (!s.present) return dtio_set::absentShard(*set, s);
    if (set->setUp) {
      if (verify) {
        const int32_t rc = checkShardOnce(*set, k, -1);
        if (rc != DIO_OK) return rc;
      }
      for (int64_t i = 0; i < here; ++i) {
        const int32_t rc = eDIOReadRec(s.h, words + i * recWords, static_cast<int32_t>(r + i));
        if (rc != DIO_OK)
          return dtio_set::failSet(*set, rc,
                                   s.entry.path + ": record " + std::to_string(r + i) + ": " + dtio_set::codeText(rc));
      }
    } else {
      if (set->readShard != static_cast<int32_t>(k)) {
        dtio_set::closeReadFile(*set);
        std::string why;
        const int32_t rc = dtio_set::openShard(*set, s, true, &set->readFd, why);
        if (rc != DIO_OK) return dtio_set::failSet(*set, rc, why);
        set->readShard = static_cast<int32_t>(k);
      }
      if (verify) {
        const int32_t rc = verifyBefore(*set, k, r);
        if (rc != DIO_OK) return rc;
      }
      // One read of the file service per piece of up to 1 GiB: the records
      // lie one after another from byte 44 (a shard is below 2^31 bytes).
      const int64_t at = 44 + r * recBytes;
      bool ok = at + here * recBytes <= INT32_MAX && lXDIOSeek(set->readFd, static_cast<int32_t>(at), XDIO_SEEK_SET) == at;
      for (int64_t done = 0; ok && done < here;) {
        const int64_t n = std::min<int64_t>(here - done, (int64_t{1} << 30) / recBytes);
        ok = nXDIORead(set->readFd, words + done * recWords, static_cast<int32_t>(n * recBytes)) == n * recBytes;
        done += n;
      }
      if (!ok) {
        set->verifyShard = -1;
        return dtio_set::failSet(*set, DIO_ERR_READ, s.entry.path + ": records " + std::to_string(r) + " to " +
                                                         std::to_string(r + here - 1) + ": " +
                                                         dtio_set::codeText(DIO_ERR_READ));
      }
      if (verify) {
        const int32_t rc = verifyAfter(*set, k, r, here, words, recBytes);
        if (rc != DIO_OK) return rc;
      }
    }
    words += here * recWords;
    id += here;
    count -= here;
  }
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetReadRecs(DIOSet *set, int64_t id, int64_t count, uint32_t *words) {
  return eDIOSetReadRecsWith(set, id, count, words, 0);
}

extern "C" DIOSET_API int32_t eDIOSetReadRec(DIOSet *set, int64_t id, uint32_t *words) {
  if (set && (!words || id < 0 || id >= set->records))
    return dtio_set::failSet(*set, DIO_ERR_ARG, "record " + std::to_string(id) + " is not in the set");
  return eDIOSetReadRecs(set, id, 1, words);
}

extern "C" DIOSET_API int32_t eDIOSetVerify(DIOSet *set, int32_t k, int32_t *verified) {
  if (verified) *verified = 0;
  if (!set) return DIO_ERR_ARG;
  if (k < -1 || k >= static_cast<int32_t>(set->shards.size()))
    return dtio_set::failSet(*set, DIO_ERR_ARG, "no shard " + std::to_string(k));
  int32_t count = 0;
  for (size_t j = k < 0 ? 0 : static_cast<size_t>(k); j < (k < 0 ? set->shards.size() : static_cast<size_t>(k) + 1);
       ++j) {
    DIOShard &s = set->shards[j];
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
    s.crcChecked = s.entry.hasFileCrc;
  }
  if (verified) *verified = count;
  return DIO_OK;
}
