// dtio check: is the header true to the file?
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "commands.h"
#include "dataset_file.h"
#include "open_dataset.h"
#include "open_set.h"
#include "report.h"

namespace dtio_tool {
namespace {

std::string num(int64_t v) { return std::to_string(v); }

// The problems (and notes) of a file whose header was read.
struct Findings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

bool checkShape(const FileFacts &f, Findings &out) {
  const DIOHdr &h = f.hdr;
  if (!f.magicOk) {  // the other words mean nothing then
    out.problems.push_back(notDatasetText(f));
    return false;
  }
  if (h.nIn < 0 || h.nOut < 0)
    out.problems.push_back("negative shape: nIn " + num(h.nIn) + ", nOut " + num(h.nOut));
  else if (!f.shapeOk)
    out.problems.push_back("recWords is " + num(h.recWords) + ", not 1 + nIn + nOut = " +
                           num(1 + static_cast<int64_t>(h.nIn) + h.nOut));
  if (h.nRecs < 0) out.problems.push_back("negative nRecs " + num(h.nRecs));
  for (int k = 0; k < 4; ++k)
    if (h.nSet[k] < 0) out.problems.push_back("negative counter nSet[" + num(k) + "] " + num(h.nSet[k]));
  return out.problems.empty();
}

// Reads the flag words of records 0 .. records-1 into counts; false with a
// message in error.
using FlagScan = std::function<bool(int64_t records, FlagCounts &counts, std::string &error)>;

void checkCounters(const FileFacts &f, const FlagScan &scan, Findings &out) {
  const DIOHdr &h = f.hdr;
  if (static_cast<int64_t>(h.nSet[3]) != static_cast<int64_t>(h.nSet[0]) + h.nSet[1])
    out.problems.push_back("nSet[3] is " + num(h.nSet[3]) + ", not nSet[0] + nSet[1] = " +
                           num(static_cast<int64_t>(h.nSet[0]) + h.nSet[1]));
  if (f.countedBytes > kMaxFileBytes)
    out.problems.push_back("the counted records reach past 2^31 - 1 bytes");
  if (f.truncated()) {
    out.problems.push_back("truncated: " + describeShortfall(f));
    return;  // the counters cannot be checked against records that are missing
  }
  FlagCounts counts;
  std::string error;
  if (!scan(h.nRecs, counts, error)) {
    out.problems.push_back(error);
    return;
  }
  static const char *const kListBit[3] = {"0x1", "0x2", "0x4"};
  for (int k = 0; k < 3; ++k)
    if (counts.inList[k] != h.nSet[k])
      out.problems.push_back("nSet[" + num(k) + "] is " + num(h.nSet[k]) + " but " +
                             num(counts.inList[k]) + " of the " + plural(h.nRecs, "record") +
                             (counts.inList[k] == 1 ? " carries bit " : " carry bit ") + kListBit[k]);
  if (counts.foreignBits > 0) {
    char word[16];
    std::snprintf(word, sizeof word, "0x%X", static_cast<unsigned>(counts.firstForeignWord));
    out.problems.push_back(plural(counts.foreignBits, "record") +
                           (counts.foreignBits == 1 ? " carries" : " carry") + " flag bits the library never writes (first: record " +
                           num(counts.firstForeign) + ", flag word " + word + ")");
  }
}

void checkTail(const std::string &path, const FileFacts &f, Findings &out) {
  const DIOHdr &h = f.hdr;
  const int64_t beyond = f.recordsBeyond();
  if (h.dataOff == kDataOffAtCreation && (beyond > 0 || f.partialBytes > 0)) {
    std::string what = "the header is the one written at creation, yet " + plural(beyond, "whole record");
    if (f.partialBytes > 0) what += " and " + num(f.partialBytes) + " bytes of another";
    out.problems.push_back(what + " follow the " + num(h.nRecs) +
                           " counted: the writer never closed the file ('dtio repair " + path +
                           "' recounts it)");
    return;
  }
  // A header written back at close, then whole records after the count: the
  // continue path rewrites only dataOff at once and the counters at close,
  // so a continued writer that died leaves exactly this.  Continuing again
  // would write over them.
  if (f.recordsOfDeadContinuation() > 0) {
    out.problems.push_back(plural(beyond, "whole record") + " beyond the " + num(h.nRecs) +
                           " counted: a writer that continued the dataset may have died before closing "
                           "it; 'dtio repair " + path + "' counts them in (do it before continuing the "
                           "dataset again, which would overwrite them)");
  } else if (beyond > 0) {
    out.notes.push_back(plural(beyond, "whole record") + " beyond the " + num(h.nRecs) +
                        " counted (readers ignore them)");
  }
  if (f.partialBytes > 0 && !f.truncated())
    out.notes.push_back(num(f.partialBytes) + " bytes of an incomplete record at the end (readers ignore them)");
  if (h.dataOff != kDataOffAtCreation && h.dataOff != kDataOffAfterClose)
    out.notes.push_back("dataOff holds " + num(h.dataOff) + " (readers do not use it; a closed file holds 44)");
  if (f.tooLarge())
    out.problems.push_back(num(f.size) + " bytes, more than 2^31 - 1: set-up will refuse the file (positions are "
                           "signed 32-bit); its counted records end at byte " + num(f.countedBytes) +
                           ": cut it there (truncate -s " + num(f.countedBytes) + " " + path +
                           "), or first let 'dtio repair' count in the records below the limit and cut where it says");
}

int64_t reportFile(const std::string &path, const FileFacts &facts, const FlagScan &scan);

// Checks one file and prints its problems and notes, or its consistent
// line, on stdout; returns the number of problems.  A file that cannot be
// read gives -1 with its message in unreadable.
int64_t checkFile(const std::string &path, std::string &unreadable) {
  FileFacts facts;
  std::string detail;
  int32_t rc = inspectFile(path, facts, detail);
  if (rc != DIO_OK) {
    unreadable = codeText(rc) + (detail.empty() ? "" : " (" + detail + ")");
    return -1;
  }
  return reportFile(path, facts, [&](int64_t records, FlagCounts &counts, std::string &error) {
    return scanFlags(path, facts, records, counts, error);
  });
}

// The checks of one file whose facts are known, its flag words read by
// scan; prints and counts the problems as checkFile says.
int64_t reportFile(const std::string &path, const FileFacts &facts, const FlagScan &scan) {
  Findings found;
  if (checkShape(facts, found)) {
    checkCounters(facts, scan, found);
    checkTail(path, facts, found);
  }
  for (const std::string &p : found.problems) std::printf("%s: %s\n", path.c_str(), p.c_str());
  for (const std::string &n : found.notes) std::printf("%s: note: %s\n", path.c_str(), n.c_str());
  if (found.problems.empty()) {
    const DIOHdr &h = facts.hdr;
    std::printf("%s: consistent: %s of %s, lists %d/%d/%d\n", path.c_str(), plural(h.nRecs, "record").c_str(),
                plural(h.recWords, "word").c_str(), h.nSet[0], h.nSet[1], h.nSet[2]);
  }
  return static_cast<int64_t>(found.problems.size());
}

// A set: the manifest's checks (at open), every shard read whole against
// the manifest's CRC-32C, then every shard as one file, its flag words read
// by the set library from the file it checked.
int checkSet(const std::string &path, bool outsideLinks) {
  OpenSet s;
  if (int status = openSet(path, s, outsideLinks)) return status;
  int32_t verified = 0;
  int64_t problems = 0, badShards = 0;
  for (size_t k = 0; k < s.shards.size(); ++k) {
    const ShardFile &f = s.shards[k];
    // Its bytes against the manifest's CRC-32C: a problem of the shard.
    int32_t one = 0;
    const int32_t rc = eDIOSetVerify(s.set, static_cast<int32_t>(k), &one);
    verified += one;
    if (rc == DIO_ERR_OPEN) return failOnSet(s, rc);  // gone since the open
    const int64_t wrong = rc != DIO_OK;
    if (wrong) {
      std::string why = vpDIOSetError(s.set);
      if (why.compare(0, f.name.size() + 2, f.name + ": ") == 0) why = why.substr(f.name.size() + 2);
      std::printf("%s: %s\n", f.path.c_str(), why.c_str());
      verified += 1;
    }
    const int64_t n = wrong + reportFile(f.path, f.facts, [&](int64_t records, FlagCounts &counts, std::string &error) {
      counts = FlagCounts{};
      std::vector<uint32_t> record(static_cast<size_t>(s.recWords));
      for (int64_t r = 0; r < records; ++r) {
        if (eDIOSetReadRec(s.set, f.firstId + r, record.data()) != DIO_OK) {
          error = "record " + num(r) + " could not be read: " + vpDIOSetError(s.set);
          return false;
        }
        countFlags(record[0], r, counts);
      }
      return true;
    });
    problems += n;
    badShards += n > 0;
  }
  if (problems > 0)
    return fail(path, "inconsistent: " + plural(problems, "problem") + " in " + plural(badShards, "shard") +
                          " (listed on standard output)");
  const int64_t shards = static_cast<int64_t>(s.shards.size());
  std::printf("%s: consistent set: %s, %s of %s, lists %lld/%lld/%lld; %s\n", path.c_str(),
              plural(shards, "shard").c_str(), plural(s.records, "record").c_str(),
              plural(s.recWords, "word").c_str(), static_cast<long long>(s.lists[0]),
              static_cast<long long>(s.lists[1]), static_cast<long long>(s.lists[2]),
              verified == shards ? "every shard's bytes match the manifest's CRC-32C"
              : verified == 0    ? "the manifest records no CRC-32C of the shards' bytes (not checked)"
                                 : (num(verified) + " of the shards' bytes match the manifest's CRC-32C (the others "
                                                    "have none)").c_str());
  return kExitOk;
}

}  // namespace

int runCheck(const Args &args) {
  const std::string &path = args.positional[0];
  if (namesSet(path)) return checkSet(path, args.has(kOutsideLinksOption));
  // The findings are the report, on stdout; a failure adds one summary line
  // on stderr, so that nothing is said twice.
  std::string unreadable;
  const int64_t problems = checkFile(path, unreadable);
  if (problems < 0) return fail(path, unreadable);
  if (problems > 0)
    return fail(path, "inconsistent: " + plural(problems, "problem") + " (listed on standard output)");
  return kExitOk;
}

}  // namespace dtio_tool
