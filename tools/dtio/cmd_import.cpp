// dtio import: a CSV file into a new dataset or set (import_file.h does the
// work).  The tool adds what belongs to a command: the notes and the failure
// on stderr, the exit status, a progress line, and its temporary files
// removed when a signal interrupts it (tool_hooks.h).
#include "commands.h"
#include "dtio_import/import_file.h"
#include "report.h"
#include "tool_hooks.h"

namespace dtio_tool {

int runImport(const Args &args) {
  ToolHooks hooks;
  const ImportResult r = importCsv(args, hooks);
  switch (r.status) {
    case ImportResult::Status::kOk:
      return kExitOk;
    case ImportResult::Status::kUsage:
      return usageError("import", r.usage);
    default:
      return fail(r.failure.where, r.failure.what);
  }
}

}  // namespace dtio_tool
