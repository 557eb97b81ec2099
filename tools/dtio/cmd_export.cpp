// dtio export: records as CSV on stdout, floats exact.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "dtio_import/csv.h"
#include "dtio_import/metadata.h"
#include "open_dataset.h"
#include "open_set.h"
#include "report.h"
#include "shared/floats.h"

namespace dtio_tool {

using qorv_shared::bitsFloat;
using qorv_shared::kFloatTextMax;
using qorv_shared::writeFloat;

namespace {

// Rows are formatted into one large block and handed to stdio whole: a call
// per value costs more than the formatting.
class RowWriter {
 public:
  explicit RowWriter(size_t rowMax) : block_(kBlock + rowMax) {}

  // Room for one more row of at most rowMax characters.
  char *row() { return block_.data() + used_; }
  // The row ends at end; false when stdout refused the bytes.
  bool commit(char *end) {
    used_ = static_cast<size_t>(end - block_.data());
    return used_ < kBlock || flush();
  }
  bool flush() {
    bool ok = std::fwrite(block_.data(), 1, used_, stdout) == used_;
    used_ = 0;
    return ok;
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  std::vector<char> block_;
  size_t used_ = 0;
};

char *writeRecord(char *at, const uint32_t *record, int32_t words) {
  at = std::to_chars(at, at + 10, record[0]).ptr;
  for (int32_t w = 1; w < words; ++w) {
    *at++ = ',';
    at = writeFloat(at, bitsFloat(record[w]));
  }
  *at++ = '\n';
  return at;
}

int outputFailed(const std::string &path, MH h) {
  const std::string why = std::strerror(errno);
  return closeDataset(path, h, fail(path, "standard output: " + why));
}

// The row of column names: flags, then the names import kept, or in1..,
// out1...
std::string headerRow(const Metadata &m, int32_t nIn, int32_t nOut) {
  std::string names = "flags";
  for (int32_t i = 0; i < nIn; ++i) {
    std::string n = m.inputName(static_cast<size_t>(i));
    names += "," + (n.empty() ? "in" + std::to_string(i + 1) : csvField(n));
  }
  for (int32_t k = 0; k < nOut; ++k) {
    std::string n = m.outputName(static_cast<size_t>(k));
    names += "," + (n.empty() ? "out" + std::to_string(k + 1) : csvField(n));
  }
  return names;
}

// The flag bits whose records a pass writes, one pass per entry (0: all).
// List 3 is list 0 followed by list 1: two passes.
std::vector<uint32_t> passes(int64_t list) {
  if (list < 0) return {0};
  if (list < 3) return {1u << list};
  return {DIO_REC_SET0, DIO_REC_SET1};
}

// A set: its records in global-ID order, list by list as for one file
// (list 3 is the whole list 0 of the set, then its list 1).
int exportSet(const Args &args, const std::string &path, int64_t list) {
  OpenSet s;
  if (int status = openSet(path, s, args.has(kOutsideLinksOption))) return status;
  // Refused before the first row when a shard's bytes are not those the
  // manifest recorded.
  if (int status = verifySet(s)) return status;
  if (args.has("header")) {
    Metadata m;
    std::string problem;
    s.names(m, problem);
    std::printf("%s\n", headerRow(m, s.nIn, s.nOut).c_str());
  }
  const size_t words = static_cast<size_t>(s.recWords);
  RowWriter out(11 + words * (kFloatTextMax + 1));
  for (uint32_t bit : passes(list)) {
    int status = eachRecord(s, [&](uint32_t *record, int64_t) {
      if (bit != 0 && (record[0] & bit) == 0) return kExitOk;
      if (out.commit(writeRecord(out.row(), record, s.recWords))) return kExitOk;
      return fail(path, std::string("standard output: ") + std::strerror(errno));
    });
    if (status != kExitOk) {
      out.flush();
      return status;
    }
  }
  if (!out.flush()) return fail(path, std::string("standard output: ") + std::strerror(errno));
  return kExitOk;
}

}  // namespace

int runExport(const Args &args) {
  const std::string &path = args.positional[0];
  int64_t list = -1;
  if (args.has("list") && (!parseInteger(args.value("list"), list) || list < 0 || list > 3))
    return usageError("export", "--list takes 0, 1, 2 or 3");
  if (namesSet(path)) return exportSet(args, path, list);

  FileFacts facts;
  MH h;
  if (int status = openDataset(path, facts, h)) return status;
  // Refuse before the first row, so that a bad file writes nothing.
  if (!facts.shapeOk || facts.hdr.nRecs < 0 || facts.truncated())
    return closeDataset(path, h, failOnDataset(path, facts, DIO_ERR_READ));

  const DIOHdr &hdr = facts.hdr;
  if (args.has("header")) {
    // The names import kept beside the dataset, where there are any.
    Metadata m;
    std::string problem;
    readMetadata(path, hdr.nIn, hdr.nOut, hdr.nRecs, m, problem);
    std::printf("%s\n", headerRow(m, hdr.nIn, hdr.nOut).c_str());
  }
  const size_t words = static_cast<size_t>(hdr.recWords);
  RowWriter out(11 + words * (kFloatTextMax + 1));
  std::vector<uint32_t> record(words);
  for (uint32_t bit : passes(list)) {
    for (int32_t r = 0; r < hdr.nRecs; ++r) {
      int32_t rc = eDIOReadRec(h, record.data(), r);
      if (rc != DIO_OK) {
        out.flush();
        return closeDataset(path, h, failCode(path, rc, "record " + std::to_string(r)));
      }
      if (bit != 0 && (record[0] & bit) == 0) continue;
      if (!out.commit(writeRecord(out.row(), record.data(), hdr.recWords))) return outputFailed(path, h);
    }
  }
  if (!out.flush()) return outputFailed(path, h);
  return closeDataset(path, h, kExitOk);
}

}  // namespace dtio_tool
