// Sets for the commands that read datasets: what names a set on the command
// line (a folder, or a file named manifest.json), opening it with the set
// library (its checks of the manifest and of every shard), and the shards as
// files that the single-file code reads one by one.
#ifndef DTIO_TOOL_OPEN_SET_H
#define DTIO_TOOL_OPEN_SET_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataset_file.h"
#include "dtio_import/metadata.h"
#include "dtio_set/dtio_set.h"

namespace dtio_tool {

// A folder holding manifest.json or named *.dioset, or a file named
// manifest.json.  Anything else is a single dataset file, as before (a
// plain folder is refused as one).
bool namesSet(const std::string &path);

struct ShardFile {
  std::string name;  // as the manifest names it
  std::string path;  // in the set's folder, as messages name it (the set
                     // library reads it: never reopened by this path)
  int64_t firstId = 0, nRecs = 0;
  FileFacts facts;   // its header and size as the set library checked them
};

class OpenSet {
 public:
  OpenSet() = default;
  ~OpenSet() { eDIOSetClose(set); }
  OpenSet(const OpenSet &) = delete;
  OpenSet &operator=(const OpenSet &) = delete;

  // The names file of the set's folder, when one fits the set's shape.
  bool names(Metadata &m, std::string &problem) const;

  DIOSet *set = nullptr;
  std::string path, folder;
  int32_t nIn = 0, nOut = 0, recWords = 0, tag = 0;  // of the first shard: the set's shape
  int64_t records = 0, lists[4] = {0, 0, 0, 0}, bytes = 0;
  std::vector<ShardFile> shards;
};

// The option every command that reads a set takes: shard paths may be links
// that lead outside the set's folder (DIOSET_OUTSIDE_LINKS).
constexpr const char *kOutsideLinksOption = "allow-outside-links";

// Opens the set at path (eDIOSetOpenWith; outsideLinks: DIOSET_OUTSIDE_LINKS)
// and takes its shards' headers as the library checked them.  On a failure
// prints the library's message, which names the shard, and returns
// kExitFailure; kExitOk otherwise.
int openSet(const std::string &path, OpenSet &s, bool outsideLinks);

// Reads every shard whole and checks it against the manifest's CRC-32C
// (eDIOSetVerify): kExitOk, or the failure naming the shard.  *verified,
// when not null, receives how many shards had a CRC-32C to check.
int verifySet(const OpenSet &s, int32_t *verified = nullptr);

// Calls each(record, global ID) for every record of the set in global-ID
// order, read by the set library from the files it checked (flag word
// first, recWords words).  each returns kExitOk to go on, or a status that
// stops the walk and is returned.  A shard that cannot be read gives the
// failure naming it.
int eachRecord(const OpenSet &s, const std::function<int(uint32_t *, int64_t)> &each);

// The failure of a set call after set-up: the set's message.
int failOnSet(const OpenSet &s, int32_t code);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_OPEN_SET_H
