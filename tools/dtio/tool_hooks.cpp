/*
 * Connects the import hooks to signal cleanup, the progress line and the fault points. Most
 * methods just forward; writing creates the progress line that written and writingDone then use,
 * and both do nothing without it.
 */
#include "tool_hooks.h"

#include "faults.h"
#include "report.h"
#include "signal_cleanup.h"

namespace dtio_tool {

void ToolHooks::note(const std::string &what) { dtio_tool::note(what); }

void ToolHooks::temporaries(const std::string &dataset, const std::string &names) {
  removeOnSignal(dataset);
  removeOnSignal(names);
}

void ToolHooks::temporariesGone() { keepOnSignal(); }

void ToolHooks::temporarySet(const std::string &folder) { removeFolderOnSignal(folder); }

void ToolHooks::shardsBegun(int64_t count) { shardsOnSignal(count); }

void ToolHooks::writing(const std::string &out, int64_t records, bool large) {
  // Threshold 0 admits a large job of one record or more, while INT64_MAX keeps ordinary ones
  // silent.
  progress_.emplace("writing " + out, records, large ? 0 : INT64_MAX);
}

void ToolHooks::written(int64_t records) {
  if (progress_) progress_->update(records);
}

void ToolHooks::writingDone() {
  if (progress_) progress_->finish();
}

bool ToolHooks::fault(const char *step, int error) { return faultAt(step, error); }

}  // namespace dtio_tool
