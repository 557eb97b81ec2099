#include "columns.h"

#include "args.h"

namespace dtio_tool {
namespace {

// A name (exact match first) or a 1-based number.
bool resolveOne(const std::string &item, const std::vector<std::string> &names, size_t count,
                size_t &column) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == item) {
      column = i;
      return true;
    }
  }
  int64_t number;
  if (parseInteger(item, number) && number >= 1 && static_cast<uint64_t>(number) <= count) {
    column = static_cast<size_t>(number - 1);
    return true;
  }
  return false;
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
    size_t one;
    if (resolveOne(item, names, count, one)) {
      columns.push_back(one);
      continue;
    }
    // A range: try every '-' as the split, since names may hold one.
    bool found = false;
    for (size_t dash = item.find('-', 1); dash != std::string::npos && !found;
         dash = item.find('-', dash + 1)) {
      size_t from, to;
      if (resolveOne(item.substr(0, dash), names, count, from) &&
          resolveOne(item.substr(dash + 1), names, count, to) && from <= to) {
        for (size_t c = from; c <= to; ++c) columns.push_back(c);
        found = true;
      }
    }
    if (!found) {
      error = "no column '" + item + "' (" + std::to_string(count) + " columns" +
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
  // The count is taken after ranges are expanded, so "2-3" is refused while "2-2" passes.
  if (columns.size() != 1) {
    error = "'" + list + "' names " + std::to_string(columns.size()) + " columns, not one";
    return false;
  }
  column = columns[0];
  return true;
}

}  // namespace dtio_tool
