// dtio import: a CSV file into a new dataset, written under a temporary name
// and renamed into place only when every row was good.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define DTIO_GETPID _getpid
#else
#include <unistd.h>
#define DTIO_GETPID getpid
#endif

#include "columns.h"
#include "commands.h"
#include "csv.h"
#include "dtio/dtio.h"
#include "floats.h"
#include "progress.h"
#include "report.h"

namespace dtio_tool {
namespace {

constexpr int64_t kProgressBytes = 16 << 20;

enum class Lists { AllInList0, FromColumn, Split };

struct Plan {
  char delimiter = ',';
  bool hasHeader = false;
  std::vector<std::string> names;  // header names; empty without a header row
  size_t width = 0;                // fields per row
  std::vector<size_t> inputs, outputs;
  bool label = false;
  size_t labelColumn = 0;
  Lists lists = Lists::AllInList0;
  size_t listColumn = 0;
  int64_t split[3] = {0, 0, 0};
  uint64_t seed = 1;
  int32_t tag = 0;
};

// The rows read: per row nIn input words, then nOut float words or, with a
// label column, one class index; and the flag word.
struct Rows {
  size_t valuesPerRow = 0;
  std::vector<uint32_t> values;
  std::vector<uint32_t> flags;
  std::vector<std::string> classes;  // label texts in order of first appearance
  std::unordered_map<std::string, uint32_t> classIndex;
  size_t count() const { return flags.size(); }
};

uint64_t splitMix64(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") + 1 - b);
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool parseListValue(const std::string &field, uint32_t &flags) {
  std::string v = lower(trim(field));
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '7') {
    flags = static_cast<uint32_t>(v[0] - '0');
    return true;
  }
  static const struct {
    const char *name;
    uint32_t flags;
  } kNames[] = {{"train", DIO_REC_SET0},      {"training", DIO_REC_SET0},
                {"validate", DIO_REC_SET1},   {"validation", DIO_REC_SET1},
                {"valid", DIO_REC_SET1},      {"val", DIO_REC_SET1},
                {"test", DIO_REC_SET2},       {"testing", DIO_REC_SET2}};
  for (const auto &n : kNames)
    if (v == n.name) {
      flags = n.flags;
      return true;
    }
  return false;
}

// "A/B" or "A/B/C", non-negative integers with a positive sum.
bool parseSplit(const std::string &text, int64_t parts[3]) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    items.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (items.size() < 2 || items.size() > 3) return false;
  parts[0] = parts[1] = parts[2] = 0;
  for (size_t k = 0; k < items.size(); ++k)
    if (!parseInteger(items[k], parts[k]) || parts[k] < 0 || parts[k] > 1000000) return false;
  return parts[0] + parts[1] + parts[2] > 0;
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

bool looksNumeric(const std::vector<std::string> &fields) {
  float ignored;
  for (const std::string &f : fields)
    if (parseFloat(f, ignored)) return true;
  return false;
}

std::string columnName(const Plan &plan, size_t column) {
  std::string s = "column " + std::to_string(column + 1);
  if (!plan.names.empty() && !plan.names[column].empty()) s += " (" + plan.names[column] + ")";
  return s;
}

// Reads one data row into rows; false with the reason in error for a bad row.
bool takeRow(const Plan &plan, const std::vector<std::string> &fields, Rows &rows, std::string &error) {
  if (fields.size() != plan.width) {
    error = std::to_string(fields.size()) + " fields, the first row has " + std::to_string(plan.width);
    return false;
  }
  auto number = [&](size_t column, float &v) {
    if (parseFloat(fields[column], v)) return true;
    std::string text = trim(fields[column]);
    error = columnName(plan, column) + ": " +
            (text.empty() ? std::string("empty value") : "'" + text + "' is not a finite number");
    return false;
  };
  float v;
  for (size_t c : plan.inputs) {
    if (!number(c, v)) return false;
    rows.values.push_back(floatBits(v));
  }
  if (plan.label) {
    std::string name = trim(fields[plan.labelColumn]);
    if (name.empty()) {
      error = columnName(plan, plan.labelColumn) + ": empty class label";
      return false;
    }
    auto it = rows.classIndex.find(name);
    if (it == rows.classIndex.end()) {
      it = rows.classIndex.emplace(name, static_cast<uint32_t>(rows.classes.size())).first;
      rows.classes.push_back(name);
    }
    rows.values.push_back(it->second);
  } else {
    for (size_t c : plan.outputs) {
      if (!number(c, v)) return false;
      rows.values.push_back(floatBits(v));
    }
  }
  uint32_t flags = DIO_REC_SET0;
  if (plan.lists == Lists::FromColumn && !parseListValue(fields[plan.listColumn], flags)) {
    error = columnName(plan, plan.listColumn) + ": '" + trim(fields[plan.listColumn]) +
            "' is neither a flag word 0-7 nor train, validate or test";
    return false;
  }
  rows.flags.push_back(flags);
  return true;
}

// Shuffles the rows into the three lists in the proportions of the split,
// with exact counts (largest remainders).
void assignSplit(const Plan &plan, Rows &rows) {
  const int64_t n = static_cast<int64_t>(rows.count());
  const int64_t total = plan.split[0] + plan.split[1] + plan.split[2];
  int64_t counts[3], given = 0;
  double remainder[3];
  for (int k = 0; k < 3; ++k) {
    double exact = static_cast<double>(n) * static_cast<double>(plan.split[k]) / static_cast<double>(total);
    counts[k] = static_cast<int64_t>(exact);
    remainder[k] = exact - static_cast<double>(counts[k]);
    given += counts[k];
  }
  while (given < n) {
    int best = 0;
    for (int k = 1; k < 3; ++k)
      if (remainder[k] > remainder[best]) best = k;
    ++counts[best];
    remainder[best] = -1.0;
    ++given;
  }
  std::vector<int64_t> order(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
  uint64_t state = plan.seed;
  for (int64_t i = n - 1; i > 0; --i) {
    int64_t j = static_cast<int64_t>(splitMix64(state) % static_cast<uint64_t>(i + 1));
    std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(j)]);
  }
  int64_t pos = 0;
  for (int k = 0; k < 3; ++k)
    for (int64_t c = 0; c < counts[k]; ++c) rows.flags[static_cast<size_t>(order[static_cast<size_t>(pos++)])] = 1u << k;
}

// Writes the dataset under temp; false after printing the failure (temp may remain).
bool writeDataset(const std::string &out, const std::string &temp, const Plan &plan, const Rows &rows,
                  int32_t nOut, bool large) {
  const int32_t nIn = static_cast<int32_t>(plan.inputs.size());
  MH h = mhDIONew(temp.c_str(), nIn, nOut, plan.tag, 1);
  if (h == 0) {
    failCode(out, DIO_ERR_OPEN, "cannot create " + temp);
    return false;
  }
  std::vector<uint32_t> record(static_cast<size_t>(1 + nIn + nOut));
  Progress progress("writing " + out, static_cast<int64_t>(rows.count()), large ? 0 : INT64_MAX);
  for (size_t r = 0; r < rows.count(); ++r) {
    const uint32_t *v = rows.values.data() + r * rows.valuesPerRow;
    record[0] = rows.flags[r];
    for (int32_t i = 0; i < nIn; ++i) record[static_cast<size_t>(1 + i)] = v[i];
    for (int32_t k = 0; k < nOut; ++k)
      record[static_cast<size_t>(1 + nIn + k)] =
          plan.label ? floatBits(v[nIn] == static_cast<uint32_t>(k) ? 1.0f : 0.0f) : v[nIn + k];
    int32_t rc = eDIOWriteRec(h, record.data(), 0, -1);
    if (rc != DIO_OK) {
      progress.finish();
      eDIOClose(h);
      failCode(out, rc, "writing record " + std::to_string(r));
      return false;
    }
    if ((r & 0xFFF) == 0) progress.update(static_cast<int64_t>(r));
  }
  progress.finish();
  int32_t rc = eDIOClose(h);
  if (rc != DIO_OK) {
    failCode(out, rc, "closing " + temp);
    return false;
  }
  return true;
}

int usageFromOptions(const Args &args, Plan &plan) {
  const char *cmd = "import";
  if (!args.has("inputs")) return usageError(cmd, "--inputs is required");
  if (args.has("outputs") == args.has("label")) return usageError(cmd, "give either --outputs or --label");
  if (args.has("list-column") && args.has("split"))
    return usageError(cmd, "give either --list-column or --split");
  if (args.has("seed") && !args.has("split")) return usageError(cmd, "--seed goes with --split");
  if (args.has("header") && args.has("no-header")) return usageError(cmd, "give either --header or --no-header");
  if (args.has("split") && !parseSplit(args.value("split"), plan.split))
    return usageError(cmd, "--split takes proportions like 70/15/15");
  int64_t v;
  if (args.has("seed")) {
    if (!parseInteger(args.value("seed"), v)) return usageError(cmd, "--seed takes an integer");
    plan.seed = static_cast<uint64_t>(v);
  }
  if (args.has("tag")) {
    if (!parseInteger(args.value("tag"), v) || v < INT32_MIN || v > INT32_MAX)
      return usageError(cmd, "--tag takes a 32-bit integer");
    plan.tag = static_cast<int32_t>(v);
  }
  if (args.has("delimiter") && !parseDelimiter(args.value("delimiter"), plan.delimiter))
    return usageError(cmd, "--delimiter takes ',', ';' or tab");
  plan.label = args.has("label");
  plan.lists = args.has("split") ? Lists::Split : args.has("list-column") ? Lists::FromColumn : Lists::AllInList0;
  return kExitOk;
}

// Column lists that do not fit the file are the file's failure, not a usage error.
int resolvePlanColumns(const std::string &csvPath, const Args &args, Plan &plan) {
  std::string error;
  if (!resolveColumns(args.value("inputs"), plan.names, plan.width, plan.inputs, error))
    return fail(csvPath, "--inputs: " + error);
  if (plan.label) {
    if (!resolveColumn(args.value("label"), plan.names, plan.width, plan.labelColumn, error))
      return fail(csvPath, "--label: " + error);
  } else if (!resolveColumns(args.value("outputs"), plan.names, plan.width, plan.outputs, error)) {
    return fail(csvPath, "--outputs: " + error);
  }
  if (plan.lists == Lists::FromColumn &&
      !resolveColumn(args.value("list-column"), plan.names, plan.width, plan.listColumn, error))
    return fail(csvPath, "--list-column: " + error);
  return kExitOk;
}

}  // namespace

int runImport(const Args &args) {
  const std::string &csvPath = args.positional[0];
  const std::string &out = args.positional[1];
  Plan plan;
  if (int status = usageFromOptions(args, plan)) return status;

  std::error_code ec;
  if (!args.has("force") && (std::filesystem::exists(out, ec) || ec))
    return fail(out, "exists already (--force replaces it)");

  CsvReader reader;
  if (!reader.open(csvPath)) return fail(csvPath, std::string("cannot open: ") + std::strerror(errno));
  const bool large = reader.size() >= kProgressBytes;

  std::string line, error;
  int64_t lineNumber = 0;
  std::vector<std::string> fields;
  if (!reader.nextLine(line, lineNumber)) return fail(csvPath, "no rows");
  if (!args.has("delimiter")) plan.delimiter = detectDelimiter(line);
  if (!splitFields(line, plan.delimiter, fields, error))
    return fail(csvPath + ":" + std::to_string(lineNumber), error);
  plan.width = fields.size();
  plan.hasHeader = args.has("header") || (!args.has("no-header") && !looksNumeric(fields));
  if (plan.hasHeader)
    for (const std::string &f : fields) plan.names.push_back(trim(f));
  if (int status = resolvePlanColumns(csvPath, args, plan)) return status;

  Rows rows;
  rows.valuesPerRow = plan.inputs.size() + (plan.label ? 1 : plan.outputs.size());
  {
    Progress progress("reading " + csvPath, reader.size(), kProgressBytes);
    bool pending = !plan.hasHeader;  // the first line is a data row
    for (;;) {
      if (!pending && !reader.nextLine(line, lineNumber)) break;
      pending = false;
      if (!splitFields(line, plan.delimiter, fields, error) || !takeRow(plan, fields, rows, error)) {
        progress.finish();
        return fail(csvPath + ":" + std::to_string(lineNumber), error);
      }
      if ((lineNumber & 0x3FF) == 0) progress.update(reader.bytesRead());
    }
    if (reader.failed()) return fail(csvPath, "read error");
  }
  if (rows.count() == 0) return fail(csvPath, "no data rows");
  if (rows.count() > static_cast<size_t>(INT32_MAX)) return fail(csvPath, "more rows than a dataset can count");
  if (plan.lists == Lists::Split) assignSplit(plan, rows);

  const int32_t nOut =
      static_cast<int32_t>(plan.label ? rows.classes.size() : plan.outputs.size());
  const std::string temp = out + ".tmp" + std::to_string(static_cast<long long>(DTIO_GETPID()));
  if (!writeDataset(out, temp, plan, rows, nOut, large)) {
    std::filesystem::remove(temp, ec);
    return kExitFailure;
  }
  std::filesystem::rename(temp, out, ec);
  if (ec && args.has("force")) {  // a platform whose rename does not replace
    std::error_code ignored;
    std::filesystem::remove(out, ignored);
    ec.clear();
    std::filesystem::rename(temp, out, ec);
  }
  if (ec) {
    std::filesystem::remove(temp, ec);
    return fail(out, "cannot rename the finished dataset into place");
  }

  if (plan.label) {
    std::string list;
    for (size_t k = 0; k < rows.classes.size(); ++k)
      list += (k ? ", " : "") + std::to_string(k) + " " + rows.classes[k];
    note(std::to_string(rows.classes.size()) + " classes (output slot, label): " + list);
  }
  int64_t inList[3] = {0, 0, 0};
  for (uint32_t f : rows.flags)
    for (int k = 0; k < 3; ++k)
      if (f & (1u << k)) ++inList[k];
  note("wrote " + out + ": " + std::to_string(rows.count()) + " records, " +
       std::to_string(plan.inputs.size()) + " inputs, " + std::to_string(nOut) + " outputs, lists " +
       std::to_string(inList[0]) + "/" + std::to_string(inList[1]) + "/" + std::to_string(inList[2]));
  return kExitOk;
}

}  // namespace dtio_tool
