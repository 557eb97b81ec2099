// Column lists on the command line: "2-5,x7,label" picks columns by 1-based
// number, by header name, or as a range between two of them.
#ifndef DTIO_IMPORT_COLUMNS_H
#define DTIO_IMPORT_COLUMNS_H

#include <string>
#include <vector>

namespace dtio_tool {

// Resolves list against count columns named names (empty without a header
// row).  Gives 0-based indices in the order written; false with a message in
// error for an unknown name, a number out of range or an empty item.
bool resolveColumns(const std::string &list, const std::vector<std::string> &names, size_t count,
                    std::vector<size_t> &columns, std::string &error);

// One column, as for --label and --list-column.
bool resolveColumn(const std::string &list, const std::vector<std::string> &names, size_t count,
                   size_t &column, std::string &error);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_COLUMNS_H
