// The parsing half of `dtio import`, with no file of its own: the options
// checked, a first pass over the CSV that finds the header, resolves the
// columns, counts the rows and collects the class labels, and a second pass
// that turns each row into a record for a sink.  Memory stays at the
// scanner's buffer plus the class labels, whatever the number of rows.
#ifndef DTIO_IMPORT_IMPORT_CORE_H
#define DTIO_IMPORT_IMPORT_CORE_H

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dtio_import/csv.h"
#include "dtio_import/file_limits.h"
#include "dtio_import/options.h"

namespace dtio_tool {

// Where a failure lies ("FILE:LINE" or "FILE") and what it is.
struct ImportFailure {
  std::string where, what;
};

class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Record number index (from 0): recWords words.  False with the reason in
  // what stops the import.
  virtual bool put(uint32_t *words, int64_t index, std::string &what) = 0;
};

class Importer {
 public:
  enum class Lists { kAllInList0, kFromColumn, kSplit };

  // The options of the command line; false with a usage message (exit 2).
  bool configure(const Args &args, std::string &usage);

  // Pass 1.  Notes (the line taken as the header) go to notes.
  bool scan(CsvScanner &csv, const std::string &file, std::vector<std::string> &notes,
            ImportFailure &failure);
  // Pass 2, after a restart of the scanner: every record to sink.
  bool produce(CsvScanner &csv, const std::string &file, RecordSink &sink, ImportFailure &failure);

  // What pass 1 found.
  int32_t nIn() const { return static_cast<int32_t>(inputs_.size()); }
  int32_t nOut() const {
    return static_cast<int32_t>(label_ ? classes_.size() : outputs_.size());
  }
  int32_t recWords() const { return 1 + nIn() + nOut(); }
  int64_t rows() const { return rows_; }
  int32_t tag() const { return tag_; }
  bool hasHeader() const { return hasHeader_; }
  char delimiter() const { return delimiter_; }
  bool label() const { return label_; }
  // The dataset's size in bytes, header included.
  int64_t fileBytes() const { return kHeaderBytes + rows_ * 4 * static_cast<int64_t>(recWords()); }
  // Class labels by output slot (with --classes a,b,c, the list given).
  const std::deque<std::string> &classes() const { return classes_; }
  // Header names of the chosen columns (empty strings without a header).
  std::vector<std::string> inputNames() const { return namesOf(inputs_); }
  std::vector<std::string> outputNames() const { return namesOf(outputs_); }
  std::string labelName() const { return label_ ? nameOf(labelColumn_) : ""; }
  std::vector<size_t> inputColumns() const { return inputs_; }
  std::vector<size_t> outputColumns() const {
    return label_ ? std::vector<size_t>{labelColumn_} : outputs_;
  }
  // Records per list after pass 2 (a record in two lists counts in both).
  const int64_t *inList() const { return inList_; }

 private:
  bool resolve(const std::string &file, ImportFailure &failure);
  bool takeLabels(const CsvRecord &row, const std::string &file, ImportFailure &failure);
  bool fieldCount(const CsvRecord &row, const std::string &file, ImportFailure &failure) const;
  std::string columnName(size_t column) const;
  std::string nameOf(size_t column) const { return column < names_.size() ? names_[column] : ""; }
  std::vector<std::string> namesOf(const std::vector<size_t> &columns) const;
  void countSplit();

  // Options.
  Args args_;
  bool forceHeader_ = false, forbidHeader_ = false, givenDelimiter_ = false;
  bool label_ = false, sortClasses_ = false, allowOneClass_ = false;
  bool givenClasses_ = false;  // --classes a,b,c: the classes and their order
  std::vector<bool> classSeen_;  // with givenClasses_: each class found in the file
  bool sharded_ = false;  // a set: the size limit bounds each shard, not the whole
  char delimiter_ = ',';
  Lists lists_ = Lists::kAllInList0;
  int64_t split_[3] = {0, 0, 0};
  uint64_t seed_ = 1;
  int32_t tag_ = 0;

  // Pass 1.
  bool hasHeader_ = false;
  int64_t headerLine_ = 0;
  std::vector<std::string> names_;
  size_t width_ = 0;
  std::vector<size_t> inputs_, outputs_;
  size_t labelColumn_ = 0, listColumn_ = 0;
  std::deque<std::string> classes_;  // stable storage for the keys of classIndex_
  std::unordered_map<std::string_view, uint32_t> classIndex_;
  int64_t rows_ = 0;
  int64_t splitCount_[3] = {0, 0, 0};
  int64_t inList_[3] = {0, 0, 0};
};

// A field as shown in a message: control bytes escaped, cut after 40
// characters with "...".
std::string shownField(std::string_view text);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_IMPORT_CORE_H
