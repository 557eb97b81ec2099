#include "dataset_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "faults.h"
#include "report.h"

namespace dtio_tool {
namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Built byte by byte, so the result is the same on a host of either byte order: 2C 00 00 00 gives
// 44. The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit
// a signed int.
uint32_t littleEndianWord(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Moves to an absolute position of up to 2^63 bytes on both platforms.
bool seekTo(std::FILE *f, int64_t pos) {
#if defined(_WIN32)
  return _fseeki64(f, pos, SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
}

// Leaves the position at the end of the file, so a caller that reads next has to seek back first.
// -1 means failure.
int64_t sizeOf(std::FILE *f) {
#if defined(_WIN32)
  if (_fseeki64(f, 0, SEEK_END) != 0) return -1;
  return _ftelli64(f);
#else
  if (fseeko(f, 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(ftello(f));
#endif
}

// Empty when path names a regular file (after symbolic links), or why not.
// Checked before anything opens it: opening a FIFO waits for a writer.
std::string notRegular(const std::string &path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Tested before ec, so that a missing file gets the same message whether or not the library
  // reports it in ec as well.
  if (st.type() == fs::file_type::not_found) return std::strerror(ENOENT);
  if (ec) return ec.message();
  switch (st.type()) {
    case fs::file_type::regular: return "";
    case fs::file_type::directory: return "is a directory";
    case fs::file_type::fifo: return "is a FIFO, not a regular file";
    case fs::file_type::socket: return "is a socket, not a regular file";
    case fs::file_type::block:
    case fs::file_type::character: return "is a device, not a regular file";
    default: return "is not a regular file";
  }
}

// Records longer than this are scanned by their flag words alone.
constexpr size_t kFlagsOnlyBytes = 64 * 1024;

}  // namespace

int64_t FileFacts::reachableRecords() const {
  if (!shapeOk) return 0;
  int64_t records = wholeRecords;
  const int64_t reachable = (kMaxFileBytes - kHeaderBytes) / recordBytes;
  if (records > reachable) records = reachable;
  if (records > INT32_MAX) records = INT32_MAX;
  return records;
}

int32_t inspectFile(const std::string &path, FileFacts &facts, std::string &detail) {
  facts = FileFacts{};
  detail = notRegular(path);
  if (!detail.empty()) return DIO_ERR_OPEN;
  // The library's verdict first, so that messages carry its codes.
  int32_t rc = eDIOGetHdr(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr);
  File f(std::fopen(path.c_str(), "rb"));
  if (rc == DIO_ERR_OPEN || !f) {
    detail = f ? "" : std::strerror(errno);
    return DIO_ERR_OPEN;
  }
  facts.size = sizeOf(f.get());
  unsigned char bytes[kHeaderBytes];
  if (facts.size < 0 || !seekTo(f.get(), 0)) {
    detail = "its size cannot be told";
    return DIO_ERR_READ;
  }
  if (rc != DIO_OK || facts.size < kHeaderBytes ||
      std::fread(bytes, 1, sizeof bytes, f.get()) != sizeof bytes) {
    detail = std::to_string(facts.size) + " bytes, fewer than the 44 of a header";
    return DIO_ERR_READ;
  }
  uint32_t w[11];
  for (int i = 0; i < 11; ++i) w[i] = littleEndianWord(bytes + 4 * i);
  DIOHdr &h = facts.hdr;
  h.magic = w[0];
  h.tag = static_cast<int32_t>(w[1]);
  h.nRecs = static_cast<int32_t>(w[2]);
  h.recWords = static_cast<int32_t>(w[3]);
  h.nIn = static_cast<int32_t>(w[4]);
  h.nOut = static_cast<int32_t>(w[5]);
  for (int k = 0; k < 4; ++k) h.nSet[k] = static_cast<int32_t>(w[6 + k]);
  h.dataOff = static_cast<int32_t>(w[10]);
  completeFacts(facts);
  return DIO_OK;
}

void completeFacts(FileFacts &facts) {
  const DIOHdr &h = facts.hdr;
  facts.magicOk = h.magic == DIO_HDR_MAGIC;
  facts.shapeOk = h.nIn >= 0 && h.nOut >= 0 &&
                  static_cast<int64_t>(h.recWords) == 1 + static_cast<int64_t>(h.nIn) + h.nOut;
  if (facts.shapeOk) {
    facts.recordBytes = 4 * static_cast<int64_t>(h.recWords);
    int64_t data = facts.size - kHeaderBytes;
    facts.wholeRecords = data / facts.recordBytes;
    facts.partialBytes = data % facts.recordBytes;
    if (h.nRecs >= 0) facts.countedBytes = kHeaderBytes + h.nRecs * facts.recordBytes;
  }
}

bool scanFlags(const std::string &path, const FileFacts &facts, int64_t records,
               FlagCounts &counts, std::string &error) {
  counts = FlagCounts{};
  File f(std::fopen(path.c_str(), "rb"));
  if (!f || !seekTo(f.get(), kHeaderBytes)) {
    error = std::string("cannot read the records: ") + std::strerror(errno);
    return false;
  }
  // Small records a block at a time (a repair may scan two gigabytes); of
  // large ones only the flag words.
  const size_t recordBytes = static_cast<size_t>(facts.recordBytes);
  const bool flagsOnly = recordBytes > kFlagsOnlyBytes;
  const size_t perBlock = flagsOnly ? 1 : kFlagsOnlyBytes * 16 / recordBytes;
  const size_t readBytes = flagsOnly ? 4 : recordBytes;
  std::vector<unsigned char> block(perBlock * recordBytes);
  for (int64_t i = 0; i < records;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(perBlock), records - i));
    errno = 0;
    const size_t got = flagsOnly ? (seekTo(f.get(), kHeaderBytes + i * facts.recordBytes) &&
                                    std::fread(block.data(), readBytes, 1, f.get()) == 1)
                                 : std::fread(block.data(), recordBytes, n, f.get());
    if (got != n || faultAt("scan-read", EIO)) {
      error = "record " + std::to_string(i + static_cast<int64_t>(got < n ? got : 0)) + " could not be read: " +
              (errno != 0 ? std::strerror(errno) : "the file ends before it");
      return false;
    }
    for (size_t k = 0; k < n; ++k, ++i) countFlags(littleEndianWord(block.data() + k * recordBytes), i, counts);
  }
  return true;
}

void countFlags(uint32_t flags, int64_t i, FlagCounts &counts) {
  for (int b = 0; b < 3; ++b)
    if (flags & (1u << b)) ++counts.inList[b];
  if ((flags & ~DIO_REC_MASK) && counts.foreignBits++ == 0) {
    counts.firstForeign = i;
    counts.firstForeignWord = flags;
  }
  ++counts.scanned;
}

std::string describeShortfall(const FileFacts &facts) {
  std::string s = "the file holds " + plural(facts.wholeRecords, "whole record");
  if (facts.partialBytes > 0) s += " and " + std::to_string(facts.partialBytes) + " bytes of another";
  s += "; its header counts " + std::to_string(facts.hdr.nRecs);
  return s;
}

}  // namespace dtio_tool
