// What the tool adds to a command that writes through ImportHooks (import,
// shard): notes on stderr, a progress line, fault points, and temporary
// files and folders removed when a signal interrupts it.
#ifndef DTIO_TOOL_TOOL_HOOKS_H
#define DTIO_TOOL_TOOL_HOOKS_H

#include <cstdint>
#include <optional>
#include <string>

#include "dtio_import/import_file.h"
#include "progress.h"

namespace dtio_tool {

class ToolHooks : public ImportHooks {
 public:
  void note(const std::string &what) override;
  void temporaries(const std::string &dataset, const std::string &names) override;
  void temporariesGone() override;
  void temporarySet(const std::string &folder) override;
  void shardsBegun(int64_t count) override;
  void writing(const std::string &out, int64_t records, bool large) override;
  void written(int64_t records) override;
  void writingDone() override;
  bool fault(const char *step, int error) override;

 private:
  std::optional<Progress> progress_;
};

}  // namespace dtio_tool

#endif  // DTIO_TOOL_TOOL_HOOKS_H
