// The subcommands of the tool: each has its options, help text and entry.
#ifndef DTIO_TOOL_COMMANDS_H
#define DTIO_TOOL_COMMANDS_H

#include <vector>

#include "args.h"

namespace dtio_tool {

struct Command {
  const char *name;
  const char *summary;  // one line for "dtio --help"
  const char *help;     // the text of "dtio NAME --help"
  std::vector<OptionDef> options;
  size_t positionals;   // exactly this many
  int (*run)(const Args &args);
};

int runInfo(const Args &args);
int runCheck(const Args &args);
int runRepair(const Args &args);
int runImport(const Args &args);
int runShard(const Args &args);
int runJoin(const Args &args);
int runPublish(const Args &args);
int runExport(const Args &args);
int runStats(const Args &args);
int runDraw(const Args &args);

const std::vector<Command> &commands();

}  // namespace dtio_tool

#endif  // DTIO_TOOL_COMMANDS_H
