#include "csv.h"

namespace dtio_tool {

char detectDelimiter(const std::string &line) {
  const char candidates[] = {',', ';', '\t'};
  size_t counts[3] = {0, 0, 0};
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    for (int i = 0; i < 3; ++i)
      if (c == candidates[i]) ++counts[i];
  }
  int best = 0;
  for (int i = 1; i < 3; ++i)
    if (counts[i] > counts[best]) best = i;
  return candidates[best];
}

bool splitFields(const std::string &line, char delimiter, std::vector<std::string> &fields,
                 std::string &error) {
  fields.clear();
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    std::string field;
    size_t lead = i;
    while (lead < n && line[lead] == ' ') ++lead;
    if (lead < n && line[lead] == '"') {
      i = lead + 1;
      for (;;) {
        if (i >= n) {
          error = "a quote opened at column " + std::to_string(fields.size() + 1) + " is not closed";
          return false;
        }
        if (line[i] == '"') {
          if (i + 1 < n && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      while (i < n && (line[i] == ' ' || line[i] == '\t') && line[i] != delimiter) ++i;
      if (i < n && line[i] != delimiter) {
        error = "text after the closing quote in column " + std::to_string(fields.size() + 1);
        return false;
      }
    } else {
      while (i < n && line[i] != delimiter) field += line[i++];
    }
    fields.push_back(field);
    if (i >= n) return true;
    ++i;  // the delimiter
  }
}

bool CsvReader::open(const std::string &path) {
  in_.open(path, std::ios::binary);
  if (!in_) return false;
  in_.seekg(0, std::ios::end);
  size_ = static_cast<int64_t>(in_.tellg());
  in_.seekg(0, std::ios::beg);
  return static_cast<bool>(in_);
}

bool CsvReader::nextLine(std::string &line, int64_t &lineNumber) {
  while (std::getline(in_, line)) {
    ++line_;
    bytes_ += static_cast<int64_t>(line.size()) + 1;
    if (line_ == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    lineNumber = line_;
    return true;
  }
  return false;
}

}  // namespace dtio_tool
