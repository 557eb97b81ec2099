// Shard files as the set sees them: opened beneath the set's folder, their
// size, header bytes, CRCs and identity, read through the file service;
// small helpers on paths and messages.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"

namespace dtio_set {

// Reflected CRC-32 with polynomial 0xEDB88320, taken bit by bit without a table; zero bytes give
// 0.
uint32_t crc32(const uint8_t *bytes, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    // 0 minus the low bit is all ones or zero, so the polynomial is applied only when the bit
    // shifted out was 1, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFFu;
}

namespace {

// Assembles a little-endian word byte by byte, so the result depends on neither the host's byte
// order nor p's alignment. The casts come before the shifts because a byte promoted to int could
// be shifted into the sign bit.
uint32_t word(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

bool headerSane(const DIOHdr &h, std::string &why) {
  if (h.magic != DIO_HDR_MAGIC) {
    why = "not a dataset file (wrong magic word)";
    return false;
  }
  // The sums are taken in 64 bits so that large counts cannot wrap into a match. With 4 inputs and
  // 3 outputs recWords must be 8 (one word besides the values), and lists of 40 and 10 records
  // need nSet[3] to be 50.
  if (h.nRecs < 0 || h.nIn < 0 || h.nOut < 0 || h.nSet[0] < 0 || h.nSet[1] < 0 || h.nSet[2] < 0 ||
      h.nSet[0] > h.nRecs || h.nSet[1] > h.nRecs || h.nSet[2] > h.nRecs ||
      static_cast<int64_t>(h.nSet[3]) != static_cast<int64_t>(h.nSet[0]) + h.nSet[1] ||
      static_cast<int64_t>(h.recWords) != 1 + static_cast<int64_t>(h.nIn) + h.nOut) {
    why = "corrupt header (counts or record length inconsistent)";
    return false;
  }
  return true;
}

namespace {

// fd's size, and its position back at 0.
int32_t sizeOf(int32_t fd, int32_t *size, std::string &why) {
  *size = lXDIOSeek(fd, 0, XDIO_SEEK_END);
  if (*size < 0 || lXDIOSeek(fd, 0, XDIO_SEEK_SET) != 0) {
    why = "its size cannot be read (2^31 bytes or more, or not a file)";
    return DIO_ERR_READ;
  }
  return DIO_OK;
}

}  // namespace

int32_t openIn(const std::string &folder, const std::string &name, int32_t flags, int32_t *fd, std::string &why) {
  *fd = nXDIOOpenIn(folder.c_str(), name.c_str(), flags);
  if (*fd >= 0) return DIO_OK;
  switch (*fd) {
    case XDIO_IN_OUTSIDE:
      why = "leads outside the set's folder (a symbolic link or a path that leaves it); refused";
      break;
    case XDIO_IN_NOT_REGULAR: why = "is not a regular file (a folder, FIFO, device or socket); refused"; break;
    default: why = kCannotOpen; break;
  }
  *fd = -1;
  return DIO_ERR_OPEN;
}

int32_t probeShard(int32_t fd, ShardProbe &out, std::string &why) {
  int32_t size = 0;
  int32_t rc = sizeOf(fd, &size, why);
  if (rc != DIO_OK) return rc;
  if (eXDIOFileId(fd, &out.id.volume, &out.id.index, &out.id.modified) != 0) {
    why = "its identity cannot be read";
    return DIO_ERR_READ;
  }
  out.bytes = size;
  uint8_t raw[44];
  int32_t got = nXDIORead(fd, raw, 44);
  if (got != 44) {
    why = got < 0 ? "its header cannot be read" : "size " + std::to_string(size) + " bytes, no header";
    return DIO_ERR_READ;
  }
  out.headerCrc = crc32(raw, 44);
  std::memcpy(out.raw, raw, 44);
  uint32_t w[11];
  for (int k = 0; k < 11; ++k) w[k] = word(raw + 4 * k);
  out.hdr.magic = w[0];
  out.hdr.tag = static_cast<int32_t>(w[1]);
  out.hdr.nRecs = static_cast<int32_t>(w[2]);
  out.hdr.recWords = static_cast<int32_t>(w[3]);
  out.hdr.nIn = static_cast<int32_t>(w[4]);
  out.hdr.nOut = static_cast<int32_t>(w[5]);
  for (int k = 0; k < 4; ++k) out.hdr.nSet[k] = static_cast<int32_t>(w[6 + k]);
  out.hdr.dataOff = static_cast<int32_t>(w[10]);
  return lXDIOSeek(fd, 0, XDIO_SEEK_SET) == 0 ? DIO_OK : DIO_ERR_READ;
}

int32_t crcOfRange(int32_t fd, int64_t from, int64_t to, uint32_t *crc, std::string &why) {
  // Reads of this size go to the system at the position, past any mapping.
  constexpr int32_t kChunk = 1 << 20;
  if (from >= to) return DIO_OK;
  auto *buf = static_cast<uint8_t *>(std::malloc(kChunk));
  if (!buf) {
    why = "no memory to read it whole";
    return DIO_ERR_NOMEM;
  }
  uint32_t c = *crc;
  int32_t rc = from <= INT32_MAX && lXDIOSeek(fd, static_cast<int32_t>(from), XDIO_SEEK_SET) == from ? DIO_OK
                                                                                                     : DIO_ERR_READ;
  for (int64_t at = from; rc == DIO_OK && at < to;) {
    const int32_t want = to - at < kChunk ? static_cast<int32_t>(to - at) : kChunk;
    if (nXDIORead(fd, buf, want) != want) rc = DIO_ERR_READ;
    else c = crc32c(c, buf, static_cast<size_t>(want));
    at += want;
  }
  std::free(buf);
  if (rc != DIO_OK) why = "a read of its bytes failed or came up short";
  *crc = c;
  return rc;
}

int32_t wholeCrc(int32_t fd, int64_t bytes, uint32_t *crc, std::string &why) {
  *crc = 0;
  return crcOfRange(fd, 0, bytes, crc, why);
}

int32_t checkWhole(const ShardEntry &e, int32_t fd, std::string &why) {
  if (!e.hasFileCrc) return DIO_OK;
  uint32_t crc = 0;
  std::string what;
  const int32_t rc = wholeCrc(fd, e.bytes, &crc, what);
  if (rc != DIO_OK) {
    why = e.path + ": " + what;
    return rc;
  }
  return sameCrc(e, crc, why);
}

int32_t sameCrc(const ShardEntry &e, uint32_t crc, std::string &why) {
  if (crc == e.fileCrc) return DIO_OK;
  char text[64];
  std::snprintf(text, sizeof text, "its bytes' CRC-32C 0x%08x, manifest says 0x%08x", static_cast<unsigned>(crc),
                static_cast<unsigned>(e.fileCrc));
  why = e.path + ": " + text + " (the file was replaced or changed)";
  return DIO_ERR_READ;
}

int32_t readWholeFile(const std::string &folder, const std::string &name, int32_t flags, int64_t limit,
                      std::string &out, std::string &why) {
  dtio_set::HeldFd f;
  int32_t rc = openIn(folder, name, flags, &f.fd, why);
  int32_t size = 0;
  if (rc == DIO_OK) rc = sizeOf(f.fd, &size, why);
  if (rc != DIO_OK) return rc;
  if (size > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
    return DIO_ERR_READ;
  }
  out.assign(static_cast<size_t>(size), '\0');
  int32_t got = size ? nXDIORead(f.fd, &out[0], size) : 0;
  if (got != size) {
    why = "read failed or came up short";
    return DIO_ERR_READ;
  }
  return DIO_OK;
}

// Adds a slash only where dir does not already end in a separator: "set" and "a" give "set/a",
// while "set/" and "a" give the same. An empty dir leaves the name as it is.
std::string joinPath(const std::string &dir, const std::string &name) {
  if (dir.empty()) return name;
  char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

std::string parentOf(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return "";
  return path.substr(0, at + 1);
}

std::string baseOf(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Cuts the message to fit and always terminates it: "hello" with errSize 4 arrives as "hel". A
// null or zero-sized buffer means the caller wants no text.
void copyMessage(const std::string &msg, char *err, int32_t errSize) {
  if (!err || errSize <= 0) return;
  size_t n = msg.size() < static_cast<size_t>(errSize) - 1 ? msg.size() : static_cast<size_t>(errSize) - 1;
  std::memcpy(err, msg.data(), n);
  err[n] = '\0';
}

}  // namespace dtio_set
