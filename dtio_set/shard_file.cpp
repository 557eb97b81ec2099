// Shard files as the set sees them before set-up: size, header bytes and
// their CRC, read through the file service; small helpers on paths and
// messages.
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

// The descriptor closed on every path out.
struct Fd {
  int32_t fd;
  // A failed open is not reported here: it leaves fd negative, which openSized tests first and the
  // destructor skips.
  explicit Fd(const std::string &path) : fd(nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0)) {}
  ~Fd() {
    if (fd >= 0) nXDIOClose(fd);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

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

// f opened, its size in *size and its position back at 0.
int32_t openSized(const Fd &f, int32_t *size, std::string &why) {
  if (f.fd < 0) {
    why = "cannot be opened";
    return DIO_ERR_OPEN;
  }
  *size = lXDIOSeek(f.fd, 0, XDIO_SEEK_END);
  if (*size < 0 || lXDIOSeek(f.fd, 0, XDIO_SEEK_SET) != 0) {
    why = "its size cannot be read (2^31 bytes or more, or not a file)";
    return DIO_ERR_READ;
  }
  return DIO_OK;
}

}  // namespace

int32_t probeShard(const std::string &path, ShardProbe &out, std::string &why) {
  Fd f(path);
  int32_t size = 0;
  int32_t rc = openSized(f, &size, why);
  if (rc != DIO_OK) return rc;
  // Set before the header is read, so a file too short for a header still reports its size to the
  // caller.
  out.bytes = size;
  uint8_t raw[44];
  int32_t got = nXDIORead(f.fd, raw, 44);
  if (got != 44) {
    why = got < 0 ? "its header cannot be read" : "size " + std::to_string(size) + " bytes, no header";
    return DIO_ERR_READ;
  }
  // Taken over the bytes as they lie in the file, before decoding, so the value does not depend on
  // how DIOHdr is laid out in memory.
  out.headerCrc = crc32(raw, 44);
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
  return DIO_OK;
}

int32_t readWholeFile(const std::string &path, int64_t limit, std::string &out, std::string &why) {
  Fd f(path);
  int32_t size = 0;
  int32_t rc = openSized(f, &size, why);
  if (rc != DIO_OK) return rc;
  // Tested before the allocation, so the limit also bounds the memory used. A file of exactly
  // limit bytes passes.
  if (size > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
    return DIO_ERR_READ;
  }
  out.assign(static_cast<size_t>(size), '\0');
  // An empty file skips the read and succeeds with an empty string.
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

// Cuts the message to fit and always terminates it: "hello" with errSize 4 arrives as "hel". A
// null or zero-sized buffer means the caller wants no text.
void copyMessage(const std::string &msg, char *err, int32_t errSize) {
  if (!err || errSize <= 0) return;
  size_t n = msg.size() < static_cast<size_t>(errSize) - 1 ? msg.size() : static_cast<size_t>(errSize) - 1;
  std::memcpy(err, msg.data(), n);
  err[n] = '\0';
}

}  // namespace dtio_set
