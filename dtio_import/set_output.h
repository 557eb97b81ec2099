// Writing a set for import and shard: the shards part-00000.dio, ... of at
// most a given size, each written in large writes by the set library's shard
// writer (which takes each shard's CRC-32C on the way), then the names file
// and the manifest (eDIOSetWriteManifestWith), all in a temporary folder
// OUT.tmpPID beside OUT that takes OUT's place only once it is complete.
// With sync, every shard, the folder and the manifest reach the device before
// the manifest is named, and OUT's folder after the move.
#ifndef DTIO_IMPORT_SET_OUTPUT_H
#define DTIO_IMPORT_SET_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_import/import_file.h"
#include "dtio_import/metadata.h"
#include "dtio_set/dtio_set.h"

namespace dtio_tool {

// The names of the files in a set folder that the tool writes.
constexpr const char *kManifestFile = "manifest.json";
constexpr const char *kManifestTemp = ".manifest.json.tmp";  // eDIOSetWriteManifest's
constexpr const char *kSetNamesFile = "names.json";
// "part-00000.dio" for shard 0; more digits from shard 100000 on.
std::string shardFileName(int64_t k);

// A positive number of bytes, optionally with K, M or G (powers of 1024):
// "64M".  False for anything else or a value past int64.
bool parseByteSize(const std::string &text, int64_t &bytes);

// The records a shard of at most maxBytes holds, never more than a file of
// 2^31 - 1 bytes holds; 0 when not even one fits.
int64_t recordsPerShard(int64_t maxBytes, int32_t recWords);

// Why a shard size holds no record, for the usage message.
std::string noRecordFits(int64_t maxBytes, int32_t recWords);

class SetOutput {
 public:
  // perShard >= 1 records go into each shard but the last.
  SetOutput(std::string out, int32_t nIn, int32_t nOut, int32_t tag, int64_t perShard, ImportHooks &hooks,
            bool sync = true);
  ~SetOutput();  // an unfinished set is abandoned
  SetOutput(const SetOutput &) = delete;
  SetOutput &operator=(const SetOutput &) = delete;

  // Checks that OUT may be written (absent, or with force a set folder:
  // one holding manifest.json), removes stale temporaries of dead
  // processes, makes the temporary folder.
  bool begin(bool force, ImportFailure &failure);
  // The check of begin alone.
  bool check(bool force, ImportFailure &failure);
  // Appends one record (flag word first; the library stores the flag bits
  // it knows); the next shard is begun when the current one is full.
  bool put(uint32_t *words, int64_t index, std::string &what);
  // Appends count records laid out as in a dataset file, one after another
  // (index the first one's, for messages).
  bool putRecords(const uint32_t *words, int64_t count, int64_t index, std::string &what);
  // Closes the last shard, writes names (when not null) and the manifest,
  // and moves the folder into place, replacing an older set.
  bool finish(const Metadata *names, ImportFailure &failure);
  // Removes the temporary folder and everything in it.
  void abandon();

  int32_t shards() const { return static_cast<int32_t>(names_.size()); }
  const std::string &temporary() const { return temp_; }

 private:
  bool openShard(std::string &what);
  bool closeShard(std::string &what);
  bool moveIntoPlace(std::string &why);

  std::string out_, temp_;
  int32_t nIn_, nOut_, tag_;
  int64_t perShard_;
  ImportHooks &hooks_;
  bool sync_;
  DIOShardWriter *w_ = nullptr;
  int64_t inShard_ = 0;
  std::vector<std::string> names_;
  std::vector<uint32_t> crcs_;
  bool begun_ = false, done_ = false, replace_ = false;
};

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_SET_OUTPUT_H
