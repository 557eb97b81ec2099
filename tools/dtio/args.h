// Command-line parsing shared by the subcommands: long options with a value
// ("--list 1" or "--list=1") or without, positional arguments, "--" ending
// the options.
#ifndef DTIO_TOOL_ARGS_H
#define DTIO_TOOL_ARGS_H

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

// Parses argv[first..argc) against defs.  On a usage error returns false with
// the message in error.  "--help" is accepted by every subcommand.
bool parseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
               Args &args, std::string &error);

// A decimal integer (optionally signed) that fits in int64_t; nothing else.
bool parseInteger(const std::string &text, int64_t &out);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_ARGS_H
