// Command-line parsing shared by the subcommands: long options with a value
// ("--list 1" or "--list=1") or without, positional arguments, "--" ending
// the options, into the options form of the import library.
#ifndef DTIO_TOOL_ARGS_H
#define DTIO_TOOL_ARGS_H

#include <string>
#include <vector>

#include "dtio_import/options.h"

namespace dtio_tool {

// Parses argv[first..argc) against defs.  On a usage error returns false with
// the message in error.  "--help" is accepted by every subcommand.
bool parseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
               Args &args, std::string &error);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_ARGS_H
