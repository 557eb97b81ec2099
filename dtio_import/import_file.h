// The whole of `dtio import`, for the tool and for any other program that
// imports in its own process: the options checked, both passes over the CSV,
// the dataset written under a temporary name, the names file beside it, both
// renamed into place, and the notes and failures in the tool's words.  It
// prints nothing and installs no signal handler; what the caller shows or
// does along the way goes through ImportHooks.
#ifndef DTIO_IMPORT_IMPORT_FILE_H
#define DTIO_IMPORT_IMPORT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "dtio_import/import_core.h"
#include "dtio_import/options.h"

namespace dtio_tool {

class ImportHooks {
 public:
  virtual ~ImportHooks() = default;
  // A line that is not a failure, as soon as it is known (also kept in the
  // result).
  virtual void note(const std::string &) {}
  // The two temporary files, before either is made; temporariesGone() once
  // they are renamed into place or removed.
  virtual void temporaries(const std::string & /*dataset*/, const std::string & /*names*/) {}
  virtual void temporariesGone() {}
  // A set's temporary folder, before it is made, and the number of its
  // shards that may exist in it, before each is made (set_output.h).
  virtual void temporarySet(const std::string & /*folder*/) {}
  virtual void shardsBegun(int64_t /*count*/) {}
  // The second pass: writing starts (large when the CSV is big enough to be
  // worth a progress display), records written so far (every 4096), done.
  virtual void writing(const std::string & /*out*/, int64_t /*records*/, bool /*large*/) {}
  virtual void written(int64_t /*records*/) {}
  virtual void writingDone() {}
  // Asked between reads of the CSV and every 4096 records written: false
  // stops the import, which then cleans up as after a failure.
  virtual bool proceed() { return true; }
  // A fault point of the tests' build of the tool (faults.h).
  virtual bool fault(const char * /*step*/, int /*error*/) { return false; }
};

struct ImportResult {
  enum class Status { kOk, kUsage, kFailed, kStopped };
  Status status = Status::kFailed;
  std::string usage;      // kUsage: what is wrong with the options
  ImportFailure failure;  // kFailed and kStopped
  std::vector<std::string> notes;
  // kOk: what was written.
  int32_t nIn = 0, nOut = 0;
  int64_t records = 0;
  int64_t lists[3] = {0, 0, 0};  // records per list
  bool label = false;
  std::vector<std::string> classes;  // class labels by output slot, with a label column
  std::string namesFile;
  int32_t shards = 0;  // with --shard-size: the shards of the set written
};

// The options of import (without "--"), as the command line takes them.
const std::vector<OptionDef> &importOptions();

// args.positional is {CSV, OUT}; CSV "-" reads standard input.  With
// --shard-size, OUT is a set folder (set_output.h).
ImportResult importCsv(const Args &args, ImportHooks &hooks);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_IMPORT_FILE_H
