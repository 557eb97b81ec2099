#include "dataset_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace dtio_tool {
namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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
  return DIO_OK;
}

bool scanFlags(const std::string &path, const FileFacts &facts, int64_t records,
               FlagCounts &counts, std::string &error) {
  counts = FlagCounts{};
  File f(std::fopen(path.c_str(), "rb"));
  if (!f || !seekTo(f.get(), kHeaderBytes)) {
    error = std::string("cannot read the records: ") + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> record(static_cast<size_t>(facts.recordBytes));
  for (int64_t i = 0; i < records; ++i) {
    if (std::fread(record.data(), 1, record.size(), f.get()) != record.size()) {
      error = "record " + std::to_string(i) + " could not be read";
      return false;
    }
    uint32_t flags = littleEndianWord(record.data());
    for (int k = 0; k < 3; ++k)
      if (flags & (1u << k)) ++counts.inList[k];
    if (flags & ~DIO_REC_MASK) {
      if (counts.foreignBits++ == 0) {
        counts.firstForeign = i;
        counts.firstForeignWord = flags;
      }
    }
    ++counts.scanned;
  }
  return true;
}

std::string describeShortfall(const FileFacts &facts) {
  std::string s = "the file holds " + std::to_string(facts.wholeRecords) + " whole records";
  if (facts.partialBytes > 0) s += " and " + std::to_string(facts.partialBytes) + " bytes of another";
  s += "; its header counts " + std::to_string(facts.hdr.nRecs);
  return s;
}

}  // namespace dtio_tool
