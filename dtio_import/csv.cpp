#include "dtio_import/csv.h"

#include <algorithm>
#include <cstring>

namespace dtio_tool {

std::string csvField(const std::string &text) {
  const bool plain = text.find_first_of(",;\t\"\r\n") == std::string::npos &&
                     (text.empty() || (text.front() != ' ' && text.back() != ' '));
  if (plain) return text;
  std::string q = "\"";
  for (char c : text) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

int64_t MemorySource::read(char *to, size_t size) {
  size_t n = std::min(size, size_ - pos_);
  if (n) std::memcpy(to, data_ + pos_, n);
  pos_ += n;
  return static_cast<int64_t>(n);
}

int64_t StreamSource::read(char *to, size_t size) {
  size_t n = std::fread(to, 1, size, file_);
  if (n == 0 && std::ferror(file_)) return -1;
  return static_cast<int64_t>(n);
}

bool StreamSource::rewind() {
  std::clearerr(file_);
  return std::fseek(file_, 0, SEEK_SET) == 0;
}

CsvScanner::CsvScanner(CsvSource &source, size_t bufferBytes)
    : source_(source), buf_(std::max<size_t>(bufferBytes, 4)) {
  setDelimiter(',');
}

void CsvScanner::setDelimiter(char delimiter) {
  ends_[static_cast<unsigned char>(delimiter_)] = false;
  delimiter_ = delimiter;
  for (char c : {delimiter, '\n', '\r'}) ends_[static_cast<unsigned char>(c)] = true;
}

bool CsvScanner::fill() {
  if (eof_) return true;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= kMaxRecordBytes) {
      error_ = "a record longer than " + std::to_string(kMaxRecordBytes >> 20) +
               " MiB (is a quote left open?)";
      errorLine_ = line_;
      return false;
    }
    buf_.resize(std::min(buf_.size() * 2, kMaxRecordBytes));
  }
  int64_t n = source_.read(buf_.data() + end_, buf_.size() - end_);
  if (n < 0) {
    readFailed_ = true;
    return false;
  }
  if (n == 0) eof_ = true;
  end_ += static_cast<size_t>(n);
  return true;
}

// Scans one record from begin_: its fields into spans_, its length without
// the line end, the line breaks inside quoted fields.  kMore when the buffer
// ends before the record does.
CsvScanner::Scan CsvScanner::scanRecord(size_t &length, int64_t &lineBreaks) {
  spans_.clear();
  lineBreaks = 0;
  const char *const b = buf_.data() + begin_, *const e = buf_.data() + end_;
  const char d = delimiter_;
  const char *p = b;
  auto blank = [d](char c) { return (c == ' ' || c == '\t') && c != d; };
  for (;;) {  // one field per turn
    const char *f = p;
    while (p < e && blank(*p)) ++p;
    if (p < e && *p == '"') {
      const char *content = ++p;
      bool escapes = false;
      for (;;) {
        if (p == e) {
          if (!eof_) return Scan::kMore;
          error_ = "a quote opened at column " + std::to_string(spans_.size() + 1) + " is not closed";
          return Scan::kError;
        }
        if (*p == '"') {
          if (p + 1 == e && !eof_) return Scan::kMore;
          if (p + 1 < e && p[1] == '"') {
            escapes = true;
            p += 2;
            continue;
          }
          break;
        }
        if (*p == '\r' || (*p == '\n' && p[-1] != '\r')) ++lineBreaks;
        ++p;
      }
      spans_.push_back({static_cast<size_t>(content - b), static_cast<size_t>(p - b), escapes});
      ++p;  // the closing quote
      while (p < e && blank(*p)) ++p;
      if (p < e && *p != d && *p != '\n' && *p != '\r') {
        error_ = "text after the closing quote in column " + std::to_string(spans_.size());
        return Scan::kError;
      }
    } else {
      while (p < e && !ends_[static_cast<unsigned char>(*p)]) ++p;
      spans_.push_back({static_cast<size_t>(f - b), static_cast<size_t>(p - b), false});
    }
    if (p == e) {
      if (!eof_) return Scan::kMore;
      break;
    }
    if (*p != d) break;  // a line end
    ++p;
  }
  length = static_cast<size_t>(p - b);
  return Scan::kRecord;
}

bool CsvScanner::restart() {
  if (!source_.rewind()) {
    readFailed_ = true;
    return false;
  }
  begin_ = end_ = 0;
  eof_ = readFailed_ = started_ = prevCR_ = false;
  line_ = 1;
  consumed_ = errorLine_ = 0;
  error_.clear();
  return true;
}

// Reads the first bytes and drops a byte-order mark.
bool CsvScanner::start() {
  started_ = true;
  while (end_ < 3 && !eof_)
    if (!fill()) return false;
  if (end_ >= 3 && std::memcmp(buf_.data(), "\xEF\xBB\xBF", 3) == 0) {
    begin_ = 3;
    consumed_ = 3;
  }
  return true;
}

char CsvScanner::detectDelimiter() {
  if (!started_ && !start()) return ',';
  const char candidates[] = {',', ';', '\t'};
  const char *p = buf_.data() + begin_, *const e = buf_.data() + end_;
  while (p < e) {
    size_t counts[3] = {0, 0, 0};
    bool quoted = false, blank = true;
    for (; p < e; ++p) {
      char c = *p;
      if (c == '"') quoted = !quoted;
      if (!quoted && (c == '\n' || c == '\r')) break;
      if (c != ' ' && c != '\t') blank = false;
      if (quoted) continue;
      for (int i = 0; i < 3; ++i)
        if (c == candidates[i]) ++counts[i];
    }
    if (p < e) ++p;
    if (blank) continue;
    int best = 0;
    for (int i = 1; i < 3; ++i)
      if (counts[i] > counts[best]) best = i;
    return candidates[best];
  }
  return ',';
}

// Counts the non-blank lines that end in [from, to); returns where the
// first line not ended there begins.
size_t CsvScanner::countLines(size_t from, size_t to, int64_t &count) {
  const char *const base = buf_.data();
  const char *p = base + from, *const e = base + to;
  for (;;) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
    if (nl == nullptr) return static_cast<size_t>(p - base);
    if (!blankLine(p, nl)) ++count;
    ++line_;
    p = nl + 1;
  }
}

// A line that next() skips: blanks only, and no delimiter among them.
bool CsvScanner::blankLine(const char *p, const char *e) const {
  for (; p < e; ++p)
    if (!(*p == ' ' || (*p == '\t' && delimiter_ != '\t'))) return false;
  return true;
}

bool CsvScanner::countRecords(int64_t &count) {
  if (!started_ && !start()) return false;
  CsvRecord row;
  for (;;) {
    if (begin_ == end_) {
      if (eof_) return true;
      if (!fill()) return false;
      continue;
    }
    const char *chunk = buf_.data() + begin_;
    const size_t n = end_ - begin_;
    if (prevCR_ || std::memchr(chunk, '"', n) != nullptr || std::memchr(chunk, '\r', n) != nullptr) {
      // Record by record up to the end of what the buffer holds now.
      const int64_t until = consumed_ + static_cast<int64_t>(n);
      while (consumed_ < until) {
        if (!next(row)) return error_.empty() && !readFailed_;
        ++count;
      }
      continue;
    }
    const size_t rest = countLines(begin_, end_, count);
    consumed_ += static_cast<int64_t>(rest - begin_);
    begin_ = rest;
    if (eof_) {  // a last line without a line end
      if (!blankLine(buf_.data() + begin_, buf_.data() + end_)) ++count;
      consumed_ += static_cast<int64_t>(end_ - begin_);
      begin_ = end_;
      return true;
    }
    if (!fill()) return false;
  }
}

bool CsvScanner::next(CsvRecord &record) {
  error_.clear();
  if (!started_ && !start()) return false;
  for (;;) {
    if (prevCR_) {  // a CR ended the last record at the end of the buffer
      if (begin_ == end_ && !eof_ && !fill()) return false;
      if (begin_ < end_ && buf_[begin_] == '\n') {
        ++begin_;
        ++consumed_;
      }
      if (begin_ < end_ || eof_) prevCR_ = false;
      continue;
    }
    if (begin_ == end_) {
      if (eof_) return false;
      if (!fill()) return false;
      continue;
    }
    size_t length = 0;
    int64_t breaks = 0;
    Scan scan = scanRecord(length, breaks);
    if (scan == Scan::kMore) {
      if (!fill()) return false;
      continue;
    }
    if (scan == Scan::kError) {
      errorLine_ = line_;
      return false;
    }
    char *const b = buf_.data() + begin_;
    size_t taken = length;
    const int64_t first = line_;
    line_ += breaks;
    if (begin_ + length < end_) {  // a line end follows
      ++line_;
      if (b[taken++] == '\r') {
        if (begin_ + taken == end_)
          prevCR_ = true;
        else if (b[taken] == '\n')
          ++taken;
      }
    }
    begin_ += taken;
    consumed_ += static_cast<int64_t>(taken);
    bool blank = spans_.size() == 1;
    for (size_t i = 0; blank && i < length; ++i) blank = b[i] == ' ' || b[i] == '\t';
    if (blank) continue;
    record.line = first;
    record.fields.clear();
    for (const Span &s : spans_) {
      char *f = b + s.begin;
      size_t n = s.end - s.begin;
      if (s.escapes) {  // "" becomes ", in place
        size_t w = 0;
        for (size_t r = 0; r < n; ++r, ++w) {
          f[w] = f[r];
          if (f[r] == '"') ++r;
        }
        n = w;
      }
      record.fields.emplace_back(f, n);
    }
    return true;
  }
}

}  // namespace dtio_tool
