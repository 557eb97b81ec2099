#include "dtio_import/options.h"

#include <cerrno>
#include <cstdlib>

namespace dtio_tool {

std::string Args::value(const std::string &name, const std::string &fallback) const {
  auto it = given_.find(name);
  return it == given_.end() ? fallback : it->second;
}

bool parseInteger(const std::string &text, int64_t &out) {
  if (text.empty()) return false;
  size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  errno = 0;
  char *end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace dtio_tool
