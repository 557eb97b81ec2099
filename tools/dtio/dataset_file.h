// Raw inspection of a dataset file with plain stdio: its header words, its
// size and what the size implies, and a scan of the flag words of the records
// present.  The library reports headers but not sizes or trailing bytes; this
// fills that gap for info, check and repair.
#ifndef DTIO_TOOL_DATASET_FILE_H
#define DTIO_TOOL_DATASET_FILE_H

#include <cstdint>
#include <string>

#include "dtio/dtio.h"
#include "dtio_import/file_limits.h"

namespace dtio_tool {

// dataOff as stored by the header written at creation, and after a close.
constexpr int32_t kDataOffAtCreation = 0;
constexpr int32_t kDataOffAfterClose = 44;

struct FileFacts {
  int64_t size = 0;
  DIOHdr hdr{};            // the 44 bytes as stored, dataOff included
  bool magicOk = false;
  bool shapeOk = false;    // nIn, nOut >= 0 and recWords == 1 + nIn + nOut
  int64_t recordBytes = 0; // 4 * recWords, when shapeOk
  int64_t wholeRecords = 0;  // whole records the file holds after the header
  int64_t partialBytes = 0;  // bytes of a trailing incomplete record
  int64_t countedBytes = 0;  // 44 + nRecs * recordBytes (when shapeOk, nRecs >= 0)

  bool truncated() const { return shapeOk && hdr.nRecs >= 0 && size < countedBytes; }
  int64_t recordsBeyond() const {
    return shapeOk && hdr.nRecs >= 0 && wholeRecords > hdr.nRecs ? wholeRecords - hdr.nRecs : 0;
  }
  bool closed() const { return hdr.dataOff == kDataOffAfterClose; }
  // Whole records after the count of a header written back at close: what a
  // writer that continued the dataset appended before it died.
  int64_t recordsOfDeadContinuation() const { return closed() ? recordsBeyond() : 0; }
  // Set-up asks the file service for the file's length, a signed 32-bit value.
  bool tooLarge() const { return size > kMaxFileBytes; }
  // The whole records that lie within the position limit, at most INT32_MAX.
  int64_t reachableRecords() const;
};

// Reads the header and size of path.  A file that cannot be opened, is not a
// regular file (a directory, a FIFO, a device: opening a FIFO would block) or
// holds fewer than 44 bytes gives the library's code for it (-133, -131) and
// a detail for the message; 0 otherwise.
int32_t inspectFile(const std::string &path, FileFacts &facts, std::string &detail);

// The fields of facts that follow from its size and header.
void completeFacts(FileFacts &facts);

struct FlagCounts {
  int64_t scanned = 0;
  int64_t inList[3] = {0, 0, 0};
  int64_t foreignBits = 0;      // records with flag bits the library never stores
  int64_t firstForeign = -1;
  uint32_t firstForeignWord = 0;
};

// Scans the flag words of records 0 .. records-1.  False with a message in
// error when the file cannot be read that far.
bool scanFlags(const std::string &path, const FileFacts &facts, int64_t records,
               FlagCounts &counts, std::string &error);
// Counts one record's flag word (record i) into counts.
void countFlags(uint32_t flags, int64_t i, FlagCounts &counts);

// "the file holds 150 whole records (and 12 bytes of another); its header counts 200"
std::string describeShortfall(const FileFacts &facts);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_DATASET_FILE_H
