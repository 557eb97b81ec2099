// The bulk writer of dataset files: records from arrays gathered into large
// writes through the file service, the header through the core's
// eDIOWriteHdr (written at creation, then again with the counts at the end,
// as eDIOClose does), and the whole file's CRC-32C computed on the way, so
// that a manifest need not read the shard again.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"

namespace {

constexpr int64_t kMaxFileBytes = INT32_MAX;
constexpr int64_t kBufferBytes = 1 << 20;

// The system's reason for the failure just reported, where it gave one.
std::string reason() {
  const int e = errno;
  return e != 0 ? std::string(": ") + std::strerror(e) : std::string();
}

}  // namespace

struct DIOShardWriter {
  int32_t fd = -1;
  DIOHdr hdr{};
  int64_t recBytes = 0;
  int64_t bytes = 0;          // the file's length so far (header included)
  uint32_t recordsCrc = 0;    // CRC-32C of every record byte written or held
  unsigned char *buf = nullptr;
  int64_t held = 0, capacity = 0;
  int32_t failed = DIO_OK;    // the first failure: every later call reports it
  std::string message;
};

namespace {

int32_t fail(DIOShardWriter *w, int32_t code, const std::string &why) {
  if (w->failed == DIO_OK) {
    w->failed = code;
    w->message = why;
  }
  return w->failed;
}

int32_t flush(DIOShardWriter *w) {
  if (w->held == 0) return DIO_OK;
  const auto n = static_cast<int32_t>(w->held);
  errno = 0;
  if (nXDIOWrite(w->fd, w->buf, n) != n) return fail(w, DIO_ERR_WRITE, "writing records" + reason());
  w->held = 0;
  return DIO_OK;
}

void release(DIOShardWriter *w) {
  if (w->fd >= 0) nXDIOClose(w->fd);
  delete[] w->buf;
  delete w;
}

}  // namespace

extern "C" {

DIOSET_API int32_t eDIOSetShardBegin(const char *path, int32_t nIn, int32_t nOut, int32_t tag,
                                     DIOShardWriter **writer, char *err, int32_t errSize) {
  if (writer != nullptr) *writer = nullptr;
  if (path == nullptr || writer == nullptr) {
    dtio_set::copyMessage("null path or writer", err, errSize);
    return DIO_ERR_ARG;
  }
  if (nIn < 0 || nOut < 0 || (static_cast<int64_t>(nIn) + nOut + 1) * 4 > INT32_MAX) {
    dtio_set::copyMessage("nIn and nOut must not be negative, and a record must fit 2^31 - 1 bytes", err, errSize);
    return DIO_ERR_ARG;
  }
  auto *w = new (std::nothrow) DIOShardWriter();
  if (w == nullptr) {
    dtio_set::copyMessage("no memory for the writer", err, errSize);
    return DIO_ERR_NOMEM;
  }
  w->recBytes = 4 * (static_cast<int64_t>(nIn) + nOut + 1);
  // Whole records per buffer, about 1 MiB of them (one, if a record is larger).
  w->capacity = (kBufferBytes / w->recBytes > 0 ? kBufferBytes / w->recBytes : 1) * w->recBytes;
  w->buf = new (std::nothrow) unsigned char[static_cast<size_t>(w->capacity)];
  if (w->buf == nullptr) {
    release(w);
    dtio_set::copyMessage("no memory for the writer's buffer", err, errSize);
    return DIO_ERR_NOMEM;
  }
  errno = 0;
  w->fd = nXDIOOpen(path, XDIO_OPEN_CREATE, 0);
  if (w->fd < 0) {
    const std::string why = "cannot be created" + reason();
    release(w);
    dtio_set::copyMessage(why, err, errSize);
    return DIO_ERR_OPEN;
  }
  // The header a creating writer leaves until its close: dataOff 0, no
  // records counted (what dtio check and repair know of a writer that died).
  w->hdr.magic = DIO_HDR_MAGIC;
  w->hdr.tag = tag;
  w->hdr.recWords = nIn + nOut + 1;
  w->hdr.nIn = nIn;
  w->hdr.nOut = nOut;
  DIOHdr first = w->hdr;
  errno = 0;
  if (eDIOWriteHdr(w->fd, &first) != DIO_OK) {
    const std::string why = "writing the header" + reason();
    release(w);
    dtio_set::copyMessage(why, err, errSize);
    return DIO_ERR_WRITE;
  }
  w->bytes = static_cast<int64_t>(sizeof(DIOHdr));
  *writer = w;
  dtio_set::copyMessage("", err, errSize);
  return DIO_OK;
}

DIOSET_API int32_t eDIOSetShardPut(DIOShardWriter *w, int64_t count, const uint32_t *flags, int64_t flagStride,
                                   const void *inputs, int64_t inStride, const float *outputs, int64_t outStride) {
  if (w == nullptr || count < 0) return DIO_ERR_ARG;
  if (w->failed != DIO_OK) return w->failed;
  const size_t inBytes = 4 * static_cast<size_t>(w->hdr.nIn), outBytes = 4 * static_cast<size_t>(w->hdr.nOut);
  if (count > 0 && (flags == nullptr || (inBytes > 0 && inputs == nullptr) || (outBytes > 0 && outputs == nullptr)))
    return fail(w, DIO_ERR_ARG, "null records");
  // Refused before anything is written, as eDIOWriteRec refuses a record past
  // 2^31 - 1 bytes of file.
  if (count > (kMaxFileBytes - w->bytes) / w->recBytes)
    return fail(w, DIO_ERR_WRITE,
                "the file would pass 2^31 - 1 bytes with record " + std::to_string(w->hdr.nRecs + (kMaxFileBytes - w->bytes) / w->recBytes));
  const auto *in = static_cast<const unsigned char *>(inputs);
  const auto *out = reinterpret_cast<const unsigned char *>(outputs);
  const auto *fl = reinterpret_cast<const unsigned char *>(flags);
  int32_t counted[3] = {0, 0, 0};
  for (int64_t i = 0; i < count; ++i) {
    if (w->held + w->recBytes > w->capacity) {
      w->recordsCrc = dtio_set::crc32c(w->recordsCrc, w->buf, static_cast<size_t>(w->held));
      if (flush(w) != DIO_OK) return w->failed;
    }
    unsigned char *r = w->buf + w->held;
    uint32_t word;
    std::memcpy(&word, fl + i * flagStride, 4);
    word &= DIO_REC_MASK;  // the bits eDIOWriteRec stores
    std::memcpy(r, &word, 4);
    if (inBytes > 0) std::memcpy(r + 4, in + i * inStride, inBytes);
    if (outBytes > 0) std::memcpy(r + 4 + inBytes, out + i * outStride, outBytes);
    for (int k = 0; k < 3; ++k) counted[k] += static_cast<int32_t>((word >> k) & 1u);
    w->held += w->recBytes;
  }
  w->bytes += count * w->recBytes;
  w->hdr.nRecs += static_cast<int32_t>(count);
  for (int k = 0; k < 3; ++k) w->hdr.nSet[k] += counted[k];
  w->hdr.nSet[3] = w->hdr.nSet[0] + w->hdr.nSet[1];
  return DIO_OK;
}

DIOSET_API int32_t eDIOSetShardCounts(const DIOShardWriter *w, DIOHdr *hdr) {
  if (w == nullptr || hdr == nullptr) return DIO_ERR_ARG;
  *hdr = w->hdr;
  return DIO_OK;
}

DIOSET_API int32_t eDIOSetShardEnd(DIOShardWriter *w, int32_t flags, uint32_t *fileCrc, int64_t *bytes, char *err,
                                   int32_t errSize) {
  if (w == nullptr) {
    dtio_set::copyMessage("null writer", err, errSize);
    return DIO_ERR_ARG;
  }
  w->recordsCrc = dtio_set::crc32c(w->recordsCrc, w->buf, static_cast<size_t>(w->held));
  flush(w);
  // The data on the device before the header that counts them, and the
  // header after.
  errno = 0;
  if (w->failed == DIO_OK && (flags & DIOSET_SYNC) && nXDIOSync(w->fd) != 0)
    fail(w, DIO_ERR_WRITE, "syncing the records" + reason());
  DIOHdr last = w->hdr;
  last.dataOff = static_cast<int32_t>(sizeof(DIOHdr));  // as eDIOClose leaves it
  errno = 0;
  if (w->failed == DIO_OK && eDIOWriteHdr(w->fd, &last) != DIO_OK)
    fail(w, DIO_ERR_WRITE, "writing the header" + reason());
  errno = 0;
  if (w->failed == DIO_OK && (flags & DIOSET_SYNC) && nXDIOSync(w->fd) != 0)
    fail(w, DIO_ERR_WRITE, "syncing the header" + reason());
  errno = 0;
  const int32_t closed = nXDIOClose(w->fd);
  w->fd = -1;
  if (closed != 0) fail(w, DIO_ERR_WRITE, "closing the file" + reason());
  const int32_t rc = w->failed;
  if (rc == DIO_OK) {
    last.dataOff = static_cast<int32_t>(sizeof(DIOHdr));
    const uint32_t headerCrc = dtio_set::crc32c(0, reinterpret_cast<const uint8_t *>(&last), sizeof last);
    if (fileCrc != nullptr)
      *fileCrc = dtio_set::crc32cCombine(headerCrc, w->recordsCrc, w->bytes - static_cast<int64_t>(sizeof last));
    if (bytes != nullptr) *bytes = w->bytes;
  }
  dtio_set::copyMessage(rc == DIO_OK ? std::string() : w->message, err, errSize);
  release(w);
  return rc;
}

DIOSET_API void vDIOSetShardAbort(DIOShardWriter *w) {
  if (w != nullptr) release(w);
}

}  // extern "C"
