// The options of an import as named values, the form in which the tool's
// command line and the Python module's keywords hand them over: long option
// names without "--", each with a value or none.
#ifndef DTIO_IMPORT_OPTIONS_H
#define DTIO_IMPORT_OPTIONS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dtio_tool {

struct OptionDef {
  const char *name;  // without the leading "--"
  bool takesValue;
};

class Args {
 public:
  std::vector<std::string> positional;

  bool has(const std::string &name) const { return given_.count(name) != 0; }
  // The option's value, or fallback when it was not given.
  std::string value(const std::string &name, const std::string &fallback = "") const;
  void set(const std::string &name, const std::string &value) { given_[name] = value; }

 private:
  std::map<std::string, std::string> given_;
};

// A decimal integer (optionally signed) that fits in int64_t; nothing else.
bool parseInteger(const std::string &text, int64_t &out);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_OPTIONS_H
