// What the parts of the set library share: the set object, the manifest as
// read, the shard probe (the findings merge is in merge.h).
#ifndef QORV_DTIO_SET_INTERNAL_H
#define QORV_DTIO_SET_INTERNAL_H

#include <cstdint>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "dtio_set/merge.h"

namespace dtio_set {

// A shard as the manifest describes it.
struct ShardEntry {
  std::string path;      // as the manifest names it
  int64_t records = 0;
  int64_t lists[3] = {0, 0, 0};
  int64_t bytes = 0;
  uint32_t headerCrc = 0;
};

struct Manifest {
  int64_t nIn = 0, nOut = 0;
  int64_t records = 0;
  int64_t lists[3] = {0, 0, 0};
  std::vector<ShardEntry> shards;
};

// Parse and validate manifest text: shape, ranges, paths, totals.  0, or
// DIO_ERR_READ with why.
int32_t parseManifest(const std::string &text, Manifest &out, std::string &why);
// The manifest's JSON text.
std::string formatManifest(const Manifest &m);
// Refuse absolute paths, drive letters, ".." components, empty or NUL names.
bool relativePathOk(const std::string &path, std::string &why);

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32).
uint32_t crc32(const uint8_t *bytes, size_t n);

// What a shard file holds: its size, header bytes and their CRC.
struct ShardProbe {
  int64_t bytes = 0;
  DIOHdr hdr{};
  uint32_t headerCrc = 0;
};
// Open path, measure it and read its header.  0, DIO_ERR_OPEN or
// DIO_ERR_READ with why (without the shard's name).
int32_t probeShard(const std::string &path, ShardProbe &out, std::string &why);
// Whether the header is a dataset header at all (magic, shape, counts).
bool headerSane(const DIOHdr &h, std::string &why);

// Read a whole small file through the file service.
int32_t readWholeFile(const std::string &path, int64_t limit, std::string &out, std::string &why);

// dir joined with a relative name.
std::string joinPath(const std::string &dir, const std::string &name);

// Copy msg into a caller's buffer, NUL-terminated and cut to size.
void copyMessage(const std::string &msg, char *err, int32_t errSize);

}  // namespace dtio_set

struct DIOShard {
  dtio_set::ShardEntry entry;
  std::string file;  // the path opened
  int64_t firstId = 0;
  MH h = 0;
  DIO *dio = nullptr;    // set up, or only opened for a shard without records
  bool inMemory = false;
  // Shards the core cannot set up (no records, outputs and nothing in
  // lists 0 and 1, or an output slot that is never set in the shard alone:
  // -167) are only opened and served by position.
  bool openedOnly = false;
  std::vector<uint32_t> rec;        // one record read by position
  std::vector<int32_t> list[3];     // its lists 0, 1, 2, in file order
  std::vector<uint32_t> selection;  // the inputs it delivers (empty: all)
};

struct DIOSet {
  std::vector<DIOShard> shards;
  int32_t nIn = 0, nOut = 0;
  int64_t records = 0;
  int64_t lists[3] = {0, 0, 0};
  bool setUp = false;
  uint64_t randWord = 0;  // the shards' generator word; their lists are never shuffled
  dtio_set::Findings findings;
  std::string error;
};

namespace dtio_set {
// The shard holding global id (a valid id), by binary search of firstId.
size_t shardOf(const DIOSet &set, int64_t id);
// Mark s, opened, as served by position: its list 2 read from its flag
// words.  0, or a code with why naming it.
int32_t openOnly(DIOShard &s, const uint32_t *selection, int32_t nIn, std::string &why);
// Record r of such a shard as eDIODataByID delivers it.
int32_t readByPosition(DIOShard &s, int32_t nIn, int32_t r, void **inputs, float **outputs);
// Release every shard object; the set is left not set up.
void releaseShards(DIOSet &set);
// Record msg as the set's last failure and return code.
int32_t failSet(DIOSet &set, int32_t code, const std::string &msg);
// "DIO_ERR_READ (read failed or came up short)".
std::string codeText(int32_t code);
}  // namespace dtio_set

#endif  // QORV_DTIO_SET_INTERNAL_H
