// Reading delimited text: one record per line, comma, semicolon or tab
// separated, fields optionally in double quotes ("" inside stands for ").
// Blank lines are skipped; CR LF line ends and a UTF-8 byte-order mark are
// accepted.
#ifndef DTIO_TOOL_CSV_H
#define DTIO_TOOL_CSV_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace dtio_tool {

// The delimiter that occurs most often outside quotes in line (comma when
// none does).
char detectDelimiter(const std::string &line);

// Splits line; false with a message in error for an unclosed quote or text
// after a closing quote.
bool splitFields(const std::string &line, char delimiter, std::vector<std::string> &fields,
                 std::string &error);

class CsvReader {
 public:
  bool open(const std::string &path);
  // The next non-blank line, its number (from 1) in lineNumber.  False at the
  // end of the input or on a read error (see failed()).
  bool nextLine(std::string &line, int64_t &lineNumber);
  bool failed() const { return in_.bad(); }
  int64_t bytesRead() const { return bytes_; }
  int64_t size() const { return size_; }

 private:
  std::ifstream in_;
  int64_t line_ = 0;
  int64_t bytes_ = 0;
  int64_t size_ = 0;
};

}  // namespace dtio_tool

#endif  // DTIO_TOOL_CSV_H
