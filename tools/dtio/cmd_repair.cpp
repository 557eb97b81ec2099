// dtio repair: recount the header of a file whose writer never closed it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <filesystem>

#include "commands.h"
#include "dataset_file.h"
#include "open_dataset.h"
#include "report.h"

namespace dtio_tool {
namespace {

void putWord(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void encodeHeader(const DIOHdr &h, unsigned char out[kHeaderBytes]) {
  const uint32_t words[11] = {h.magic,
                              static_cast<uint32_t>(h.tag),
                              static_cast<uint32_t>(h.nRecs),
                              static_cast<uint32_t>(h.recWords),
                              static_cast<uint32_t>(h.nIn),
                              static_cast<uint32_t>(h.nOut),
                              static_cast<uint32_t>(h.nSet[0]),
                              static_cast<uint32_t>(h.nSet[1]),
                              static_cast<uint32_t>(h.nSet[2]),
                              static_cast<uint32_t>(h.nSet[3]),
                              static_cast<uint32_t>(h.dataOff)};
  for (int i = 0; i < 11; ++i) putWord(out + 4 * i, words[i]);
}

bool sameCounts(const DIOHdr &a, const DIOHdr &b) {
  if (a.nRecs != b.nRecs) return false;
  for (int k = 0; k < 4; ++k)
    if (a.nSet[k] != b.nSet[k]) return false;
  return true;
}

// Writes bytes to a new file at path; false with errno's text in error.
bool writeNewFile(const std::string &path, const unsigned char *bytes, size_t n, std::string &error) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(bytes, 1, n, f) == n;
  ok = std::fflush(f) == 0 && ok;
  if (!ok) error = std::strerror(errno);
  if (std::fclose(f) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

// Overwrites the first 44 bytes of path in place.
bool rewriteHeader(const std::string &path, const unsigned char *bytes, std::string &error) {
  std::FILE *f = std::fopen(path.c_str(), "r+b");
  if (f == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = std::fseek(f, 0, SEEK_SET) == 0 &&
            std::fwrite(bytes, 1, kHeaderBytes, f) == static_cast<size_t>(kHeaderBytes) &&
            std::fflush(f) == 0;
  if (!ok) error = std::strerror(errno);
  if (std::fclose(f) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

int runRepair(const Args &args) {
  const std::string &path = args.positional[0];
  const std::string backup = path + ".hdr.bak";
  FileFacts facts;
  std::string detail;
  int32_t rc = inspectFile(path, facts, detail);
  if (rc != DIO_OK) return failCode(path, rc, detail);
  if (!facts.magicOk) return fail(path, notDatasetText(facts) + "; not repaired");
  if (!facts.shapeOk)
    return fail(path, "recWords is not 1 + nIn + nOut: the record size is unknown; not repaired");
  const DIOHdr old = facts.hdr;

  // Only whole records count, and only as many as 32-bit positions reach.
  int64_t records = facts.wholeRecords;
  int64_t reachable = (kMaxFileBytes - kHeaderBytes) / facts.recordBytes;
  if (records > reachable) records = reachable;
  if (records > INT32_MAX) records = INT32_MAX;

  FlagCounts counts;
  std::string error;
  if (!scanFlags(path, facts, records, counts, error))
    return failCode(path, DIO_ERR_READ, error + "; not repaired");

  DIOHdr fixed = old;
  fixed.nRecs = static_cast<int32_t>(records);
  for (int k = 0; k < 3; ++k) fixed.nSet[k] = static_cast<int32_t>(counts.inList[k]);
  fixed.nSet[3] = fixed.nSet[0] + fixed.nSet[1];
  fixed.dataOff = kDataOffAfterClose;

  if (old.dataOff == kDataOffAfterClose && !args.has("force")) {
    if (sameCounts(old, fixed)) {
      std::printf("%s: nothing to repair: the header was written back at close and agrees with the records\n",
                  path.c_str());
      return kExitOk;
    }
    return fail(path, "the header was written back at close (" + describeShortfall(facts) +
                          "); not an unclosed file, not repaired (--force recounts it)");
  }
  std::error_code ec;
  if (std::filesystem::exists(backup, ec) || ec)
    return fail(backup, "exists already; move it away to repair " + path);

  unsigned char oldBytes[kHeaderBytes], newBytes[kHeaderBytes];
  encodeHeader(old, oldBytes);
  encodeHeader(fixed, newBytes);
  if (!writeNewFile(backup, oldBytes, sizeof oldBytes, error)) {
    std::filesystem::remove(backup, ec);
    return fail(backup, "cannot write the old header: " + error + "; not repaired");
  }
  if (!rewriteHeader(path, newBytes, error))
    return fail(path, "header rewrite failed: " + error + " (the old header is in " + backup + ")");

  std::printf("%s: repaired: %d records, lists %d/%d/%d", path.c_str(), fixed.nRecs, fixed.nSet[0],
              fixed.nSet[1], fixed.nSet[2]);
  if (facts.partialBytes > 0)
    std::printf("; %lld bytes of an incomplete last record left uncounted",
                static_cast<long long>(facts.partialBytes));
  if (records < facts.wholeRecords)
    std::printf("; %lld records beyond 2^31 - 1 bytes left uncounted",
                static_cast<long long>(facts.wholeRecords - records));
  std::printf(" (the old header is in %s)\n", backup.c_str());
  return kExitOk;
}

}  // namespace dtio_tool
