// A shard's records as the core's set-up reads them (ShardPass in
// set_internal.h).
#include <cstring>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"

namespace dtio_set {

ShardPass::ShardPass(const DIOHdr &h, MergeFeed *feed, const uint32_t *crcFrom, bool listBits)
    : from_(h.dataOff),
      end_(h.dataOff + int64_t{h.nRecs} * h.recWords * 4),
      next_(h.dataOff),
      recBytes_(int64_t{h.recWords} * 4),
      nRecs_(h.nRecs),
      outAt_(1 + h.nIn),
      feed_(h.nOut > 0 ? feed : nullptr),
      crcOn_(crcFrom != nullptr),
      keepBits_(listBits),
      crc_(crcFrom != nullptr ? *crcFrom : 0) {
  if (h.nRecs < 0 || h.recWords <= 0 || h.dataOff < 0) {
    broken_ = true;
    return;
  }
  part_.assign(static_cast<size_t>(h.recWords), 0);
  if (keepBits_) bits_.reserve(static_cast<size_t>(h.nRecs));
}

bool ShardPass::watch(int32_t fd) {
  if (!broken_ && eXDIOTapReads(fd, &ShardPass::tap, this) == 0) return true;
  broken_ = true;
  return false;
}

void ShardPass::stop(int32_t fd) { eXDIOTapReads(fd, nullptr, nullptr); }

void ShardPass::tap(void *ctx, int32_t at, const void *bytes, int32_t n) {
  static_cast<ShardPass *>(ctx)->take(at, static_cast<const uint8_t *>(bytes), n);
}

void ShardPass::record(const uint32_t *words) {
  const uint32_t flag = words[0];
  if (keepBits_) bits_.push_back(static_cast<uint8_t>(flag & 7u));
  if (feed_ != nullptr && (flag & (DIO_REC_SET0 | DIO_REC_SET1)))
    feed_->record(reinterpret_cast<const float *>(words + outAt_));
  ++seen_;
}

void ShardPass::take(int64_t at, const uint8_t *p, int64_t n) {
  if (broken_) return;
  // The header before the records and any tail after them are not records.
  if (at < from_) {
    if (at + n <= from_) return;
    p += from_ - at;
    n -= from_ - at;
    at = from_;
  }
  if (at + n > end_) n = end_ - at;
  if (n <= 0) return;
  if (at != next_) {  // read again, or a gap: the records are not seen once in order
    broken_ = true;
    return;
  }
  next_ += n;
  if (crcOn_) crc_ = crc32c(crc_, p, static_cast<size_t>(n));
  auto *part = reinterpret_cast<uint8_t *>(part_.data());
  if (held_ > 0) {  // finish the record the last read left unfinished
    const int64_t k = n < recBytes_ - held_ ? n : recBytes_ - held_;
    std::memcpy(part + held_, p, static_cast<size_t>(k));
    held_ += k;
    p += k;
    n -= k;
    if (held_ < recBytes_) return;
    record(part_.data());
    held_ = 0;
  }
  const bool aligned = (reinterpret_cast<uintptr_t>(p) & 3u) == 0;
  for (; n >= recBytes_; p += recBytes_, n -= recBytes_) {
    if (aligned) {
      record(reinterpret_cast<const uint32_t *>(p));
    } else {
      std::memcpy(part, p, static_cast<size_t>(recBytes_));
      record(part_.data());
    }
  }
  if (n > 0) {
    std::memcpy(part, p, static_cast<size_t>(n));
    held_ = n;
  }
}

}  // namespace dtio_set
