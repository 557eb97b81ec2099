// dtio import: a CSV file into a new dataset (import_file.h does the work).
// The tool adds what belongs to a command: the notes and the failure on
// stderr, the exit status, a progress line, and its temporary files removed
// when a signal interrupts it.
#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"
#include "faults.h"
#include "import_file.h"
#include "progress.h"
#include "report.h"
#include "signal_cleanup.h"

namespace dtio_tool {
namespace {

class ToolHooks : public ImportHooks {
 public:
  void note(const std::string &what) override { dtio_tool::note(what); }
  void temporaries(const std::string &dataset, const std::string &names) override {
    removeOnSignal(dataset);
    removeOnSignal(names);
  }
  void temporariesGone() override { keepOnSignal(); }
  void writing(const std::string &out, int64_t records, bool large) override {
    progress_.emplace("writing " + out, records, large ? 0 : INT64_MAX);
  }
  void written(int64_t records) override { progress_->update(records); }
  void writingDone() override { progress_->finish(); }
  bool fault(const char *step, int error) override { return faultAt(step, error); }

 private:
  std::optional<Progress> progress_;
};

}  // namespace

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
