#include "dtio_import/import_core.h"

#include <algorithm>
#include <climits>

#include "dtio/dtio.h"
#include "dtio_import/columns.h"
#include "dtio_import/file_limits.h"
#include "shared/floats.h"

namespace dtio_tool {

using qorv_shared::FloatParse;
using qorv_shared::floatBits;
using qorv_shared::parseFloat;

namespace {

uint64_t splitMix64(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseListValue(std::string_view field, uint32_t &flags) {
  std::string_view t = trim(field);
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '7') {
    flags = static_cast<uint32_t>(t[0] - '0');
    return true;
  }
  if (t.size() > 10) return false;
  std::string v(t);
  for (char &c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const struct {
    const char *name;
    uint32_t flags;
  } kNames[] = {{"train", DIO_REC_SET0},    {"training", DIO_REC_SET0}, {"validate", DIO_REC_SET1},
                {"validation", DIO_REC_SET1}, {"valid", DIO_REC_SET1},    {"val", DIO_REC_SET1},
                {"test", DIO_REC_SET2},     {"testing", DIO_REC_SET2}};
  for (const auto &n : kNames)
    if (v == n.name) {
      flags = n.flags;
      return true;
    }
  return false;
}

// "A/B" or "A/B/C", non-negative integers adding up to 100.
bool parseSplit(const std::string &text, int64_t parts[3], std::string &why) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    items.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  why = "--split takes two or three proportions adding up to 100, like 70/15/15";
  if (items.size() < 2 || items.size() > 3) return false;
  parts[0] = parts[1] = parts[2] = 0;
  for (size_t k = 0; k < items.size(); ++k)
    if (!parseInteger(items[k], parts[k]) || parts[k] < 0 || parts[k] > 100) return false;
  const int64_t sum = parts[0] + parts[1] + parts[2];
  if (sum != 100) {
    why += " (" + text + " adds up to " + std::to_string(sum) + ")";
    return false;
  }
  return true;
}

bool parseDelimiter(const std::string &text, char &delimiter) {
  if (text == "tab" || text == "\\t" || text == "\t") {
    delimiter = '\t';
    return true;
  }
  if (text == "," || text == ";") {
    delimiter = text[0];
    return true;
  }
  return false;
}

std::string delimiterName(char d) { return d == '\t' ? "tab" : std::string("'") + d + "'"; }

// --classes a,b,c: the labels in order, as the fields of one CSV record
// (quoted where a label holds a comma or a quote), each trimmed as the labels
// of the label column are.  False with the usage message.
bool parseClassList(const std::string &text, std::vector<std::string> &labels, std::string &usage) {
  MemorySource source(text.data(), text.size());
  CsvScanner csv(source, 4096);
  csv.setDelimiter(',');
  CsvRecord row, more;
  if (!csv.next(row)) {
    usage = csv.error().empty() ? "--classes names no class" : "--classes: " + csv.error();
    return false;
  }
  if (csv.next(more) || !csv.error().empty()) {
    usage = "--classes: one line of labels, separated by commas";
    return false;
  }
  for (std::string_view f : row.fields) {
    const std::string label(trim(f));
    if (label.empty()) {
      usage = "--classes: an empty class label";
      return false;
    }
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) {
      usage = "--classes names '" + shownField(label) + "' twice";
      return false;
    }
    labels.push_back(label);
  }
  return true;
}

}  // namespace

std::string shownField(std::string_view text) {
  constexpr size_t kShown = 40;
  size_t n = text.size();
  if (n > kShown) {
    n = kShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // whole UTF-8 characters
  }
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      const char hex[] = "0123456789abcdef";
      s += "\\x";
      s += hex[c >> 4];
      s += hex[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  if (n < text.size()) s += "...";
  return s;
}

bool Importer::configure(const Args &args, std::string &usage) {
  args_ = args;
  sharded_ = args.has("shard-size");
  if (!args.has("inputs")) return usage = "--inputs is required", false;
  if (args.has("outputs") == args.has("label")) return usage = "give either --outputs or --label", false;
  if (args.has("list-column") && args.has("split"))
    return usage = "give either --list-column or --split", false;
  if (args.has("seed") && !args.has("split")) return usage = "--seed goes with --split", false;
  if (args.has("header") && args.has("no-header"))
    return usage = "give either --header or --no-header", false;
  if (args.has("classes") && !args.has("label")) return usage = "--classes goes with --label", false;
  if (args.has("allow-one-class") && !args.has("label"))
    return usage = "--allow-one-class goes with --label", false;
  if (args.has("split") && !parseSplit(args.value("split"), split_, usage)) return false;
  int64_t v;
  if (args.has("seed")) {
    if (!parseInteger(args.value("seed"), v)) return usage = "--seed takes an integer", false;
    seed_ = static_cast<uint64_t>(v);
  }
  if (args.has("tag")) {
    if (!parseInteger(args.value("tag"), v) || v < INT32_MIN || v > INT32_MAX)
      return usage = "--tag takes a 32-bit integer", false;
    tag_ = static_cast<int32_t>(v);
  }
  givenDelimiter_ = args.has("delimiter");
  if (givenDelimiter_ && !parseDelimiter(args.value("delimiter"), delimiter_))
    return usage = "--delimiter takes ',', ';' or tab", false;
  forceHeader_ = args.has("header");
  forbidHeader_ = args.has("no-header");
  label_ = args.has("label");
  allowOneClass_ = args.has("allow-one-class");
  classes_.clear();
  classIndex_.clear();
  givenClasses_ = false;
  if (args.has("classes")) {
    const std::string c = args.value("classes");
    std::vector<std::string> labels;
    if (c == "sorted" || c == "first-seen") {
      sortClasses_ = c == "sorted";
    } else if (c.find(',') == std::string::npos && c.find('"') == std::string::npos && !allowOneClass_) {
      // One bare word is a misspelt order more often than a class of its own.
      return usage = "--classes takes sorted, first-seen or the class labels in order, like a,b,c "
                     "(a single class goes with --allow-one-class)",
             false;
    } else if (!parseClassList(c, labels, usage)) {
      return false;
    } else {
      givenClasses_ = true;
      for (std::string &l : labels) {
        classes_.push_back(std::move(l));
        classIndex_.emplace(classes_.back(), static_cast<uint32_t>(classes_.size() - 1));
      }
      classSeen_.assign(classes_.size(), false);
    }
  }
  lists_ = args.has("split") ? Lists::kSplit : args.has("list-column") ? Lists::kFromColumn : Lists::kAllInList0;
  return true;
}

std::string Importer::columnName(size_t column) const {
  std::string s = "column " + std::to_string(column + 1);
  if (!nameOf(column).empty()) s += " (" + shownField(nameOf(column)) + ")";
  return s;
}

std::vector<std::string> Importer::namesOf(const std::vector<size_t> &columns) const {
  std::vector<std::string> v;
  for (size_t c : columns) v.push_back(nameOf(c));
  return v;
}

// Column lists that do not fit the file are the file's failure, not a usage error.
bool Importer::resolve(const std::string &file, ImportFailure &failure) {
  std::string error;
  auto failed = [&](const char *option) {
    failure = {file, std::string(option) + ": " + error};
    // A header that holds another candidate delimiter was likely split wrong.
    for (const std::string &n : names_)
      for (char d : {',', ';', '\t'})
        if (d != delimiter_ && n.find(d) != std::string::npos) {
          failure.what += "; the delimiter was taken to be " + delimiterName(delimiter_) +
                          ", but the header holds " + delimiterName(d) + " (--delimiter gives it)";
          return false;
        }
    return false;
  };
  if (!resolveColumns(args_.value("inputs"), names_, width_, inputs_, error)) return failed("--inputs");
  if (label_) {
    if (!resolveColumn(args_.value("label"), names_, width_, labelColumn_, error)) return failed("--label");
  } else if (!resolveColumns(args_.value("outputs"), names_, width_, outputs_, error)) {
    return failed("--outputs");
  }
  if (lists_ == Lists::kFromColumn &&
      !resolveColumn(args_.value("list-column"), names_, width_, listColumn_, error))
    return failed("--list-column");
  return true;
}

bool Importer::fieldCount(const CsvRecord &row, const std::string &file, ImportFailure &failure) const {
  if (row.fields.size() == width_) return true;
  failure = {file + ":" + std::to_string(row.line),
             std::to_string(row.fields.size()) + " fields, the first row has " + std::to_string(width_)};
  return false;
}

// Pass 1's look at a data row: its class label and its lists.
bool Importer::takeLabels(const CsvRecord &row, const std::string &file, ImportFailure &failure) {
  if (!fieldCount(row, file, failure)) return false;
  auto where = [&] { return file + ":" + std::to_string(row.line); };  // only for a failure
  if (label_) {
    std::string_view name = trim(row.fields[labelColumn_]);
    if (name.empty()) {
      failure = {where(), columnName(labelColumn_) + ": empty class label"};
      return false;
    }
    auto known = classIndex_.find(name);
    if (givenClasses_) {
      if (known == classIndex_.end()) {
        failure = {where(), columnName(labelColumn_) + ": class label '" + shownField(name) +
                                "' is not one of --classes"};
        return false;
      }
      classSeen_[known->second] = true;
    } else if (known == classIndex_.end()) {
      classes_.emplace_back(name);
      classIndex_.emplace(classes_.back(), static_cast<uint32_t>(classes_.size() - 1));
    }
  }
  uint32_t flags;
  if (lists_ == Lists::kFromColumn && !parseListValue(row.fields[listColumn_], flags)) {
    failure = {where(), columnName(listColumn_) + ": '" + shownField(trim(row.fields[listColumn_])) +
                          "' is neither a flag word 0-7 nor train, validate or test"};
    return false;
  }
  return true;
}

// Exact list sizes in the proportions of the split: each list its share
// rounded down, the rows left over to the largest remainders (the first
// list among equals).
void Importer::countSplit() {
  int64_t given = 0, remainder[3];
  for (int k = 0; k < 3; ++k) {
    splitCount_[k] = rows_ * split_[k] / 100;
    remainder[k] = rows_ * split_[k] % 100;
    given += splitCount_[k];
  }
  for (; given < rows_; ++given) {
    int best = 0;
    for (int k = 1; k < 3; ++k)
      if (remainder[k] > remainder[best]) best = k;
    ++splitCount_[best];
    remainder[best] = -1;
  }
}

bool Importer::scan(CsvScanner &csv, const std::string &file, std::vector<std::string> &notes,
                    ImportFailure &failure) {
  if (!givenDelimiter_) delimiter_ = csv.detectDelimiter();
  csv.setDelimiter(delimiter_);
  auto stopped = [&]() {
    if (!csv.error().empty())
      failure = {file + ":" + std::to_string(csv.line()), csv.error()};
    else if (csv.readFailed())
      failure = {file, "read error"};
    else
      return true;
    return false;
  };
  CsvRecord row;
  if (!csv.next(row)) {
    if (stopped()) failure = {file, "no rows"};
    return false;
  }
  width_ = row.fields.size();
  bool numeric = false;
  float ignored;
  for (std::string_view f : row.fields) {
    FloatParse p = parseFloat(f, ignored);
    if (p == FloatParse::kOk || p == FloatParse::kOutOfRange) numeric = true;
  }
  hasHeader_ = forceHeader_ || (!forbidHeader_ && !numeric);
  if (hasHeader_) {
    headerLine_ = row.line;
    for (std::string_view f : row.fields) names_.emplace_back(trim(f));
    notes.push_back(file + ": line " + std::to_string(row.line) + " taken as the header" +
                    (forceHeader_ ? " (--header)" : " (no field in it is a number; --no-header reads it as data)"));
  }
  if (!resolve(file, failure)) return false;
  if (!hasHeader_) {
    if (!takeLabels(row, file, failure)) return false;
    rows_ = 1;
  }
  if (label_ || lists_ == Lists::kFromColumn) {
    while (csv.next(row)) {
      if (!takeLabels(row, file, failure)) return false;
      if (++rows_ > INT32_MAX) break;
    }
  } else if (!csv.countRecords(rows_)) {  // nothing to collect: pass 2 checks each row
    rows_ = 0;
  }
  if (!stopped()) return false;
  if (rows_ > INT32_MAX) {
    failure = {file, "more rows than a dataset can count (" + std::to_string(INT32_MAX) + ")"};
    return false;
  }
  if (rows_ == 0) {
    failure = {file, "no data rows"};
    return false;
  }
  if (givenClasses_)
    for (size_t k = 0; k < classes_.size(); ++k)
      if (!classSeen_[k])
        notes.push_back(file + ": class '" + shownField(classes_[k]) + "' of --classes is in no row (set-up " +
                        "refuses a dataset whose lists 0 and 1 lack a class, -167)");
  if (label_ && sortClasses_ && !givenClasses_) {
    std::sort(classes_.begin(), classes_.end());
    classIndex_.clear();
    for (size_t k = 0; k < classes_.size(); ++k) classIndex_.emplace(classes_[k], static_cast<uint32_t>(k));
  }
  if (lists_ == Lists::kSplit) countSplit();
  // Checked in floating point: the product may pass int64 with many classes.
  const double bytes = static_cast<double>(kHeaderBytes) + static_cast<double>(rows_) * 4.0 * static_cast<double>(recWords());
  if (!sharded_ && bytes > static_cast<double>(kMaxFileBytes)) {
    failure = {file, std::to_string(rows_) + " records of " + std::to_string(recWords()) + " words (" +
                         std::to_string(nIn()) + (nIn() == 1 ? " input, " : " inputs, ") +
                         std::to_string(nOut()) + (label_ ? " classes" : " outputs") + ") would take " +
                         std::to_string(static_cast<long long>(bytes)) +
                         " bytes: a dataset file holds at most 2147483647 (2 GiB - 1)"};
    return false;
  }
  return true;
}

bool Importer::produce(CsvScanner &csv, const std::string &file, RecordSink &sink, ImportFailure &failure) {
  const std::string changed = "the file changed after the first pass read it";
  if (!csv.restart()) {
    failure = {file, "cannot read it a second time"};
    return false;
  }
  csv.setDelimiter(delimiter_);
  CsvRecord row;
  if (hasHeader_ && !csv.next(row)) {
    failure = {file, changed};
    return false;
  }
  std::vector<uint32_t> words(static_cast<size_t>(recWords()));
  uint64_t state = seed_;
  int64_t left[3] = {splitCount_[0], splitCount_[1], splitCount_[2]};
  inList_[0] = inList_[1] = inList_[2] = 0;
  const uint32_t one = floatBits(1.0f);
  int64_t r = 0;
  std::string where;
  auto number = [&](size_t column, uint32_t &word) {
    float v;
    FloatParse p = parseFloat(row.fields[column], v);
    if (p == FloatParse::kOk) {
      word = floatBits(v);
      return true;
    }
    const std::string text = shownField(trim(row.fields[column]));
    failure = {file + ":" + std::to_string(row.line),
               columnName(column) + ": " +
                   (p == FloatParse::kEmpty        ? std::string("empty value")
                    : p == FloatParse::kOutOfRange ? "'" + text + "' is out of float32 range (about 3.4e38)"
                                                   : "'" + text + "' is not a number")};
    return false;
  };
  for (; csv.next(row); ++r) {
    if (r >= rows_) {
      failure = {file, changed};
      return false;
    }
    if (!fieldCount(row, file, failure)) return false;
    uint32_t *w = words.data() + 1;
    for (size_t c : inputs_)
      if (!number(c, *w++)) return false;
    if (label_) {
      auto it = classIndex_.find(trim(row.fields[labelColumn_]));
      if (it == classIndex_.end()) {
        failure = {file + ":" + std::to_string(row.line), changed};
        return false;
      }
      std::fill(w, w + classes_.size(), 0u);
      w[it->second] = one;
    } else {
      for (size_t c : outputs_)
        if (!number(c, *w++)) return false;
    }
    uint32_t flags = DIO_REC_SET0;
    if (lists_ == Lists::kFromColumn) {
      if (!parseListValue(row.fields[listColumn_], flags)) {
        failure = {file + ":" + std::to_string(row.line), changed};
        return false;
      }
    } else if (lists_ == Lists::kSplit) {
      // Each row draws its list with the chances of the places left: every
      // assignment with these exact counts is equally likely.
      const uint64_t pick = splitMix64(state) % static_cast<uint64_t>(rows_ - r);
      const int k = pick < static_cast<uint64_t>(left[0])            ? 0
                    : pick < static_cast<uint64_t>(left[0] + left[1]) ? 1
                                                                       : 2;
      --left[k];
      flags = 1u << k;
    }
    words[0] = flags;
    for (int k = 0; k < 3; ++k)
      if (flags & (1u << k)) ++inList_[k];
    std::string what;
    if (!sink.put(words.data(), r, what)) {
      failure = {file + ":" + std::to_string(row.line), what};
      return false;
    }
  }
  if (!csv.error().empty()) {
    failure = {file + ":" + std::to_string(csv.line()), csv.error()};
    return false;
  }
  if (csv.readFailed()) {
    failure = {file, "read error"};
    return false;
  }
  if (r != rows_) {
    failure = {file, changed};
    return false;
  }
  // Checked last, so that a bad row is what a user hears of first.
  if (label_ && classes_.size() == 1 && !allowOneClass_) {
    failure = {file, columnName(labelColumn_) + " has one class only ('" + shownField(classes_[0]) +
                         "'): set-up refuses such a dataset (-167); --allow-one-class writes it anyway"};
    return false;
  }
  return true;
}

}  // namespace dtio_tool
