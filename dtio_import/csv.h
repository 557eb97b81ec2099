// Reading delimited text: comma, semicolon or tab separated records, fields
// optionally in double quotes ("" inside stands for ", and a quoted field may
// hold the delimiter and line ends).  Lines end in LF, CR LF or CR alone.
// Blank lines are skipped; a UTF-8 byte-order mark at the start is dropped.
//
// The scanner reads its source through one buffer and hands out each record's
// fields as views into it, valid until the next call: a row costs no
// allocation, and memory stays at the buffer (grown only for a record longer
// than it, up to kMaxRecordBytes).
#ifndef DTIO_IMPORT_CSV_H
#define DTIO_IMPORT_CSV_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace dtio_tool {

// text as one CSV field: quoted (with "" for ") when it holds a comma, a
// quote, a line end or blanks at either end.
std::string csvField(const std::string &text);

class CsvSource {
 public:
  virtual ~CsvSource() = default;
  // Up to size bytes into to: how many, 0 at the end, -1 on a read error.
  virtual int64_t read(char *to, size_t size) = 0;
  // Back to the first byte, for a second pass; false when that fails.
  virtual bool rewind() = 0;
};

// Bytes in memory (the caller keeps them alive).
class MemorySource : public CsvSource {
 public:
  MemorySource(const char *data, size_t size) : data_(data), size_(size) {}
  int64_t read(char *to, size_t size) override;
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  const char *data_;
  size_t size_;
  size_t pos_ = 0;
};

// An open stdio stream that can be rewound (a regular file or a spool).
class StreamSource : public CsvSource {
 public:
  explicit StreamSource(std::FILE *file) : file_(file) {}
  int64_t read(char *to, size_t size) override;
  bool rewind() override;

 private:
  std::FILE *file_;
};

struct CsvRecord {
  int64_t line = 0;  // the line (from 1) on which the record begins
  std::vector<std::string_view> fields;
};

class CsvScanner {
 public:
  static constexpr size_t kMaxRecordBytes = size_t{256} << 20;

  explicit CsvScanner(CsvSource &source, size_t bufferBytes = size_t{1} << 20);

  // The delimiter that occurs most often outside quotes in the first
  // non-blank line (comma when none does, and the first of ',', ';', tab
  // among equals).  Call before the first next().
  char detectDelimiter();
  void setDelimiter(char delimiter);
  char delimiter() const { return delimiter_; }

  // The next non-blank record.  False at the end, on a read error
  // (readFailed()) or on a malformed record (error() says why; line() is
  // where that record began).
  bool next(CsvRecord &record);
  // Counts the records left, as next() would take them, without looking at
  // their fields: a stretch of the buffer without quotes or CRs is counted by
  // its line ends alone.  False as next() is.
  bool countRecords(int64_t &count);
  const std::string &error() const { return error_; }
  bool readFailed() const { return readFailed_; }
  int64_t line() const { return errorLine_; }
  int64_t bytesRead() const { return consumed_; }

  // Starts over from the first byte of the source.
  bool restart();

 private:
  struct Span {
    size_t begin, end;  // offsets from the record's first byte
    bool escapes;       // holds "" to be made "
  };
  enum class Scan { kRecord, kMore, kError };

  Scan scanRecord(size_t &length, int64_t &lineBreaks);
  bool fill();   // more bytes after end_ (or eof_ set); false on an error
  bool start();
  size_t countLines(size_t from, size_t to, int64_t &count);
  bool blankLine(const char *p, const char *e) const;

  CsvSource &source_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes
  bool eof_ = false, readFailed_ = false, started_ = false, prevCR_ = false;
  char delimiter_ = ',';
  bool ends_[256] = {};  // the bytes that end an unquoted field
  int64_t line_ = 1;  // the line on which begin_ lies
  int64_t consumed_ = 0;
  int64_t errorLine_ = 0;
  std::vector<Span> spans_;
  std::string error_;
};

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_CSV_H
