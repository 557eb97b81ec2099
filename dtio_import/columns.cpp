#include "dtio_import/columns.h"

#include "dtio_import/options.h"

namespace dtio_tool {
namespace {

enum class Found { kOne, kNone, kAmbiguous };

// A name (exact match first) or a 1-based number.  A name that two header
// columns carry is ambiguous; the column numbers of its first two go to
// column and twin.
Found resolveOne(const std::string &item, const std::vector<std::string> &names, size_t count,
                 size_t &column, size_t &twin) {
  bool named = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != item) continue;
    if (named) {
      twin = i;
      return Found::kAmbiguous;
    }
    column = i;
    named = true;
  }
  if (named) return Found::kOne;
  int64_t number;
  if (parseInteger(item, number) && number >= 1 && static_cast<uint64_t>(number) <= count) {
    column = static_cast<size_t>(number - 1);
    return Found::kOne;
  }
  return Found::kNone;
}

std::string ambiguity(const std::string &name, size_t a, size_t b) {
  return "the header names two columns '" + name + "' (" + std::to_string(a + 1) + " and " +
         std::to_string(b + 1) + "): select them by number";
}

}  // namespace

bool resolveColumns(const std::string &list, const std::vector<std::string> &names, size_t count,
                    std::vector<size_t> &columns, std::string &error) {
  columns.clear();
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string item = list.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) {
      error = "empty item in column list '" + list + "'";
      return false;
    }
    size_t one = 0, twin = 0;
    Found found = resolveOne(item, names, count, one, twin);
    if (found == Found::kAmbiguous) {
      error = ambiguity(item, one, twin);
      return false;
    }
    if (found == Found::kOne) {
      columns.push_back(one);
      continue;
    }
    // A range: try every '-' as the split, since names may hold one.
    bool ranged = false;
    for (size_t dash = item.find('-', 1); dash != std::string::npos && !ranged;
         dash = item.find('-', dash + 1)) {
      const std::string ends[2] = {item.substr(0, dash), item.substr(dash + 1)};
      size_t at[2] = {0, 0};
      Found f[2];
      for (int k = 0; k < 2; ++k) {
        f[k] = resolveOne(ends[k], names, count, at[k], twin);
        if (f[k] == Found::kAmbiguous) {
          error = ambiguity(ends[k], at[k], twin);
          return false;
        }
      }
      if (f[0] == Found::kOne && f[1] == Found::kOne && at[0] <= at[1]) {
        for (size_t c = at[0]; c <= at[1]; ++c) columns.push_back(c);
        ranged = true;
      }
    }
    if (!ranged) {
      error = "no column '" + item + "' (" + std::to_string(count) + (count == 1 ? " column" : " columns") +
              (names.empty() ? ", no header row" : "") + ")";
      return false;
    }
  }
  return true;
}

bool resolveColumn(const std::string &list, const std::vector<std::string> &names, size_t count,
                   size_t &column, std::string &error) {
  std::vector<size_t> columns;
  if (!resolveColumns(list, names, count, columns, error)) return false;
  if (columns.size() != 1) {
    error = "'" + list + "' names " + std::to_string(columns.size()) + " columns, not one";
    return false;
  }
  column = columns[0];
  return true;
}

}  // namespace dtio_tool
