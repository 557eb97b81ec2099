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
  bool crc = false;           // DIOSET_SHARD_CRC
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

// Writes n bytes at p (in file order) and takes their CRC; false on failure,
// with the reason in why.
bool writeOut(DIOShardWriter *w, const unsigned char *p, int64_t n, std::string *why) {
  if (w->crc) w->recordsCrc = dtio_set::crc32c(w->recordsCrc, p, static_cast<size_t>(n));
  errno = 0;
  if (nXDIOWrite(w->fd, p, static_cast<int32_t>(n)) == static_cast<int32_t>(n)) return true;
  *why = "writing records" + reason();
  return false;
}

int32_t flush(DIOShardWriter *w) {
  if (w->held == 0) return w->failed;
  std::string why;
  if (!writeOut(w, w->buf, w->held, &why)) return fail(w, DIO_ERR_WRITE, why);
  w->held = 0;
  return DIO_OK;
}

inline void copyWords(unsigned char *to, const unsigned char *from, size_t words) {
  uint32_t *t = reinterpret_cast<uint32_t *>(to);
  for (size_t k = 0; k < words; ++k) {
    uint32_t v;
    std::memcpy(&v, from + 4 * k, 4);  // the source may sit at any byte
    t[k] = v;
  }
}

void release(DIOShardWriter *w) {
  if (w->fd >= 0) nXDIOClose(w->fd);
  delete[] w->buf;
  delete w;
}

}  // namespace

extern "C" {

DIOSET_API int32_t eDIOSetShardBegin(const char *path, int32_t nIn, int32_t nOut, int32_t tag, int32_t flags,
                                     DIOShardWriter **writer, char *err, int32_t errSize) {
  if (writer != nullptr) *writer = nullptr;
  if (path == nullptr || writer == nullptr) {
    dtio_set::copyMessage("null path or writer", err, errSize);
    return DIO_ERR_ARG;
  }
  if ((flags & ~DIOSET_SHARD_CRC) != 0) {
    dtio_set::copyMessage("unknown flags", err, errSize);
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
  w->crc = (flags & DIOSET_SHARD_CRC) != 0;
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
  (void)outBytes;
  if (count > 0 && (flags == nullptr || (inBytes > 0 && inputs == nullptr) || (outBytes > 0 && outputs == nullptr)))
    return fail(w, DIO_ERR_ARG, "null records");
  // Refused before anything is written, as eDIOWriteRec refuses a record past
  // 2^31 - 1 bytes of file.
  if (count > (kMaxFileBytes - w->bytes) / w->recBytes)
    return fail(w, DIO_ERR_WRITE,
                "the file would pass 2^31 - 1 bytes with record " + std::to_string(w->hdr.nRecs + (kMaxFileBytes - w->bytes) / w->recBytes));
  const size_t nIn = static_cast<size_t>(w->hdr.nIn), nOut = static_cast<size_t>(w->hdr.nOut);
  const auto *in = static_cast<const unsigned char *>(inputs);
  const auto *out = reinterpret_cast<const unsigned char *>(outputs);
  const auto *fl = reinterpret_cast<const unsigned char *>(flags);
  int32_t counted[3] = {0, 0, 0};
  for (int64_t i = 0; i < count; ++i) {
    if (w->held + w->recBytes > w->capacity && flush(w) != DIO_OK) return w->failed;
    unsigned char *r = w->buf + w->held;
    uint32_t word;
    std::memcpy(&word, fl + i * flagStride, 4);
    word &= DIO_REC_MASK;  // the bits eDIOWriteRec stores
    std::memcpy(r, &word, 4);
    // Word loops rather than memcpy calls: records are short, and a call per
    // piece costs more than the copy (the loops vectorise).
    copyWords(r + 4, in + i * inStride, nIn);
    copyWords(r + 4 + inBytes, out + i * outStride, nOut);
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
  if (rc == DIO_OK && w->crc) {
    last.dataOff = static_cast<int32_t>(sizeof(DIOHdr));
    const uint32_t headerCrc = dtio_set::crc32c(0, reinterpret_cast<const uint8_t *>(&last), sizeof last);
    if (fileCrc != nullptr)
      *fileCrc = dtio_set::crc32cCombine(headerCrc, w->recordsCrc, w->bytes - static_cast<int64_t>(sizeof last));
  }
  if (rc == DIO_OK && bytes != nullptr) *bytes = w->bytes;
  if (rc == DIO_OK && !w->crc && fileCrc != nullptr) *fileCrc = 0;
  dtio_set::copyMessage(rc == DIO_OK ? std::string() : w->message, err, errSize);
  release(w);
  return rc;
}

DIOSET_API void vDIOSetShardAbort(DIOShardWriter *w) {
  if (w != nullptr) release(w);
}

}  // extern "C"
