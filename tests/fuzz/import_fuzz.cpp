// Fuzz target: the CSV import parser on hostile text, in process, writing no
// file.  Input: kControlBytes control bytes choosing the options (columns,
// label or outputs, the classes' order or list, lists, header, delimiter,
// the scanner's buffer size), then the CSV.  Besides what the sanitizers catch, it aborts when a record
// contradicts what the first pass found (its size, a flag word outside the
// lists, a one-hot vector without exactly one 1, list sizes off the split)
// or when a number is parsed differently from strtof.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dtio_import/import_core.h"
#include "shared/floats.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The control bytes become options for an Importer, whose scan() and then produce() work through
// one CsvScanner. produce() hands its records to a CheckingSink, which tests each one against what
// scan() left in the importer, and the entry point compares the totals afterwards. Whether or not
// the import succeeded, compareNumbers() then reads the same CSV with a scanner of its own. Only
// refused options end the run before that.
constexpr size_t kControlBytes = 8;

const char *const kColumns[] = {"1", "2", "1-2", "2,1", "1,3", "a", "b", "a-b", "x", "3", "1-3", "b,a", "c", "0", "2-1", ""};
const char *const kSplits[] = {"70/15/15", "50/50", "34/33/33", "100/0", "0/0/100", "70/40", "1/99", "33/33/34"};
const char *const kDelimiters[] = {",", ";", "tab", "|"};
const size_t kBuffers[] = {4, 5, 7, 16, 64, 256, 4096, 1 << 20};
// --classes as lists of labels (the others: an order).
const char *const kClassLists[] = {"a,b", "b,a,c", "x", "\"a,b\",c", "1,2,3", " a , \"\"\"q\" ", "a,a", "a,,b"};

template <size_t N>
const char *pick(const char *const (&table)[N], uint8_t byte) {
  // The remainder makes any byte valid: 18 on a table of 16 picks entry 2. Adding an entry changes
  // what kept inputs select.
  return table[byte % N];
}

class CheckingSink : public dtio_tool::RecordSink {
 public:
  CheckingSink(const dtio_tool::Importer &im, bool fromColumn) : im_(im), fromColumn_(fromColumn) {}
  bool put(uint32_t *words, int64_t index, std::string &) override {
    FUZZ_CHECK(index == count_);
    ++count_;
    const uint32_t flags = words[0];
    FUZZ_CHECK(fromColumn_ ? flags <= 7 : (flags == 1 || flags == 2 || flags == 4));
    if (im_.label()) {
      int ones = 0;
      for (int32_t k = 0; k < im_.nOut(); ++k) {
        uint32_t w = words[1 + im_.nIn() + k];
        FUZZ_CHECK(w == 0 || w == qorv_shared::floatBits(1.0f));
        ones += w != 0;
      }
      FUZZ_CHECK(ones == 1);
    }
    for (int32_t i = 0; i < im_.nIn() + (im_.label() ? 0 : im_.nOut()); ++i)
      FUZZ_CHECK(std::isfinite(qorv_shared::bitsFloat(words[1 + i])));
    return true;
  }
  int64_t count_ = 0;

 private:
  const dtio_tool::Importer &im_;
  bool fromColumn_;
};

// parseFloat against strtof, on every field it takes.
void compareNumbers(const char *data, size_t size, char delimiter) {
  dtio_tool::MemorySource source(data, size);
  dtio_tool::CsvScanner csv(source, 64);
  csv.setDelimiter(delimiter);
  dtio_tool::CsvRecord row;
  for (int rows = 0; rows < 64 && csv.next(row); ++rows)
    for (std::string_view f : row.fields) {
      float v = 0.0f;
      if (qorv_shared::parseFloat(f, v) != qorv_shared::FloatParse::kOk) continue;
      std::string copy(f);
      FUZZ_CHECK(copy.find('\0') == std::string::npos);
      char *stop = nullptr;
      float w = std::strtof(copy.c_str(), &stop);
      while (*stop == ' ' || *stop == '\t') ++stop;
      FUZZ_CHECK(*stop == '\0');
      FUZZ_CHECK(qorv_shared::floatBits(v) == qorv_shared::floatBits(w));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kControlBytes) return 0;
  const uint8_t *c = data;
  dtio_tool::Args args;
  args.set("inputs", pick(kColumns, c[0]));
  if (c[1] & 1) {
    args.set("label", pick(kColumns, static_cast<uint8_t>(c[1] >> 4)));
    if (c[1] & 2) args.set("classes", (c[7] & 1) ? pick(kClassLists, static_cast<uint8_t>(c[7] >> 1))
                                      : (c[1] & 4) ? "sorted" : "first-seen");
    if (c[1] & 8) args.set("allow-one-class", "");
  } else {
    args.set("outputs", pick(kColumns, static_cast<uint8_t>(c[1] >> 4)));
  }
  const int lists = c[2] % 4;
  if (lists == 1) {
    args.set("split", pick(kSplits, static_cast<uint8_t>(c[2] >> 2)));
    args.set("seed", std::to_string(c[3]));
  } else if (lists == 2) {
    args.set("list-column", pick(kColumns, c[3]));
  }
  if (c[4] % 3 == 1) args.set("header", "");
  if (c[4] % 3 == 2) args.set("no-header", "");
  if (c[5] % 5 != 0) args.set("delimiter", kDelimiters[c[5] % 5 - 1]);
  const size_t buffer = kBuffers[c[6] % 8];

  const char *csvBytes = reinterpret_cast<const char *>(data + kControlBytes);
  const size_t csvSize = size - kControlBytes;
  dtio_tool::Importer im;
  std::string usage;
  if (!im.configure(args, usage)) {
    FUZZ_CHECK(!usage.empty());
    return 0;
  }
  dtio_tool::MemorySource source(csvBytes, csvSize);
  dtio_tool::CsvScanner csv(source, buffer);
  std::vector<std::string> notes;
  dtio_tool::ImportFailure failure;
  if (im.scan(csv, "fuzz.csv", notes, failure)) {
    FUZZ_CHECK(im.rows() >= 1 && im.nIn() >= 1 && im.fileBytes() <= INT32_MAX);
    CheckingSink sink(im, lists == 2);
    if (im.produce(csv, "fuzz.csv", sink, failure)) {
      FUZZ_CHECK(sink.count_ == im.rows());
      if (lists == 1) {
        const int64_t *in = im.inList();
        FUZZ_CHECK(in[0] + in[1] + in[2] == im.rows());
      }
      if (im.label()) FUZZ_CHECK(im.nOut() >= 1);
    } else {
      FUZZ_CHECK(!failure.what.empty());
    }
  } else {
    FUZZ_CHECK(!failure.what.empty());
  }
  compareNumbers(csvBytes, csvSize, im.delimiter());
  return 0;
}
