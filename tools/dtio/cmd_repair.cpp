// dtio repair: recount the header of a file whose writer never closed it, or
// whose continued writer died before closing it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "commands.h"
#include "dataset_file.h"
#include "faults.h"
#include "open_dataset.h"
#include "report.h"

namespace dtio_tool {
namespace {

// The system's reason for the last failure, or a plain word when it gave none.
std::string reason() { return errno != 0 ? std::strerror(errno) : "failed"; }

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

// Writes the 44 bytes to a new file at path; false with the system's reason
// in error.  A partial file is removed.
bool writeBackup(const std::string &path, const unsigned char *bytes, std::string &error) {
  errno = 0;
  std::FILE *f = faultAt("backup-open", ENOSPC) ? nullptr : std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    error = "cannot create it: " + reason();
    return false;
  }
  errno = 0;
  bool ok = !faultAt("backup-write", ENOSPC) && std::fwrite(bytes, 1, kHeaderBytes, f) == size_t{kHeaderBytes};
  ok = ok && !faultAt("backup-flush", ENOSPC) && std::fflush(f) == 0;
  if (!ok) error = "cannot write it: " + reason();
  if ((std::fclose(f) != 0 || faultAt("backup-close", ENOSPC)) && ok) {
    error = "cannot write it: " + reason();
    ok = false;
  }
  if (!ok) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return ok;
}

// Overwrites the first 44 bytes of the open file f and pushes them out.
bool putHeader(std::FILE *f, const unsigned char *bytes, std::string &error) {
  errno = 0;
  bool ok = std::fseek(f, 0, SEEK_SET) == 0 && !faultAt("rewrite-write", ENOSPC) &&
            std::fwrite(bytes, 1, kHeaderBytes, f) == size_t{kHeaderBytes};
  ok = ok && !faultAt("rewrite-flush", ENOSPC) && std::fflush(f) == 0;
  if (!ok) error = reason();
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

  // Only whole records count, and only as many as 32-bit positions reach:
  // set-up could not serve the others.
  const int64_t records = facts.reachableRecords();
  FlagCounts counts;
  std::string error;
  if (!scanFlags(path, facts, records, counts, error))
    return failCode(path, DIO_ERR_READ, error + "; not repaired");

  DIOHdr fixed = old;
  fixed.nRecs = static_cast<int32_t>(records);
  for (int k = 0; k < 3; ++k) fixed.nSet[k] = static_cast<int32_t>(counts.inList[k]);
  fixed.nSet[3] = fixed.nSet[0] + fixed.nSet[1];
  fixed.dataOff = kDataOffAfterClose;

  // A header written back at close is recounted without --force only when
  // whole records follow its count: a continued writer that died leaves them
  // (its counters reach the file only at close).
  const bool continued = facts.closed() && records > old.nRecs;
  if (facts.closed() && !continued && !args.has("force")) {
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

  // The header must be rewritable before a backup is left behind.
  errno = 0;
  std::FILE *f = faultAt("rewrite-open", EROFS) ? nullptr : std::fopen(path.c_str(), "r+b");
  if (f == nullptr) return fail(path, "cannot be opened for update: " + reason() + "; not repaired");

  unsigned char oldBytes[kHeaderBytes], newBytes[kHeaderBytes];
  encodeHeader(old, oldBytes);
  encodeHeader(fixed, newBytes);
  if (!writeBackup(backup, oldBytes, error)) {
    std::fclose(f);
    return fail(backup, error + "; not repaired");
  }
  bool rewritten = putHeader(f, newBytes, error);
  if (!rewritten) {
    // Put the old header back; the backup goes only when that worked.
    std::string ignored;
    bool restored = putHeader(f, oldBytes, ignored);
    std::fclose(f);
    if (restored && std::filesystem::remove(backup, ec))
      return fail(path, "header rewrite failed: " + error + "; not repaired");
    return fail(path, "header rewrite failed: " + error + " (the old header is in " + backup + ")");
  }
  errno = 0;
  if (std::fclose(f) != 0 || faultAt("rewrite-close", EIO))
    return fail(path, "header rewrite failed: " + reason() + " (the old header is in " + backup + ")");

  std::printf("%s: repaired: %s (header counted %d), lists %d/%d/%d", path.c_str(),
              plural(fixed.nRecs, "record").c_str(), old.nRecs, fixed.nSet[0], fixed.nSet[1], fixed.nSet[2]);
  if (continued) std::printf("; %s appended by a continued writer counted in",
                             plural(records - old.nRecs, "record").c_str());
  if (facts.partialBytes > 0)
    std::printf("; %lld bytes of an incomplete last record left uncounted",
                static_cast<long long>(facts.partialBytes));
  if (records < facts.wholeRecords)
    std::printf("; %s beyond 2^31 - 1 bytes left uncounted",
                plural(facts.wholeRecords - records, "record").c_str());
  std::printf(" (the old header is in %s)\n", backup.c_str());
  if (facts.tooLarge()) {
    const long long end = kHeaderBytes + records * facts.recordBytes;
    std::printf("%s: note: the file is still larger than 2^31 - 1 bytes, which set-up refuses: cut it after the "
                "counted records (truncate -s %lld)\n", path.c_str(), end);
  }
  return kExitOk;
}

}  // namespace dtio_tool
