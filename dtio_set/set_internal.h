// What the parts of the set library share: the set object, the manifest as
// read, the shard probe (the findings merge is in merge.h).
#ifndef QORV_DTIO_SET_INTERNAL_H
#define QORV_DTIO_SET_INTERNAL_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "dtio_set/merge.h"
#include "host/qorv_file.h"

namespace dtio_set {

// A shard as the manifest describes it.
struct ShardEntry {
  std::string path;      // as the manifest names it
  int64_t records = 0;
  int64_t lists[3] = {0, 0, 0};
  int64_t bytes = 0;
  uint32_t headerCrc = 0;
  bool hasFileCrc = false;  // the whole file's CRC-32C (older manifests lack it)
  uint32_t fileCrc = 0;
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
// CRC-32C (Castagnoli, reflected, as iSCSI's: RFC 3720) of bytes, going on
// from crc (0 to start): crc32c(crc32c(0, a, n), b, m) is the CRC of a then
// b.  The processor's instruction where it has one, else tables.
uint32_t crc32c(uint32_t crc, const uint8_t *bytes, size_t n);
uint32_t crc32cBySoftware(uint32_t crc, const uint8_t *bytes, size_t n);  // the tables always
// The CRC-32C of a then b from the CRCs of a and of b (lengthB bytes).
uint32_t crc32cCombine(uint32_t crcA, uint32_t crcB, int64_t lengthB);

// Which file a descriptor has open, and its last change (eXDIOFileId).
struct FileId {
  uint64_t volume = 0, index = 0;
  int64_t modified = 0;
  bool sameFile(const FileId &o) const { return volume == o.volume && index == o.index; }
  bool operator==(const FileId &o) const { return sameFile(o) && modified == o.modified; }
};

// A file service descriptor closed on every path out.
struct HeldFd {
  int32_t fd = -1;
  HeldFd() = default;
  ~HeldFd() {
    if (fd >= 0) nXDIOClose(fd);
  }
  HeldFd(const HeldFd &) = delete;
  HeldFd &operator=(const HeldFd &) = delete;
};

// openIn's why for a file that is not there or not permitted (the others
// are refusals).
inline constexpr const char *kCannotOpen = "cannot be opened";

// Open name for reading beneath folder (nXDIOOpenIn with flags): *fd, or a
// code (DIO_ERR_OPEN) with why saying what was refused, and nothing about
// the file (which may be anything: a link out of the folder, a FIFO).
int32_t openIn(const std::string &folder, const std::string &name, int32_t flags, int32_t *fd, std::string &why);

// What a shard file holds: its size, header bytes and their CRC, its file.
struct ShardProbe {
  int64_t bytes = 0;
  DIOHdr hdr{};
  uint32_t headerCrc = 0;
  uint8_t raw[44] = {};  // the header bytes as stored
  FileId id;
};
// Measure the open file fd and read its header (fd left at 0).  0 or
// DIO_ERR_READ with why (without the shard's name).
int32_t probeShard(int32_t fd, ShardProbe &out, std::string &why);
// Whether the header is a dataset header at all (magic, shape, counts).
bool headerSane(const DIOHdr &h, std::string &why);
// The CRC-32C of bytes from to to of fd, going on from *crc.  0,
// DIO_ERR_READ (the file ends sooner, or a read fails) or DIO_ERR_NOMEM,
// with why.
int32_t crcOfRange(int32_t fd, int64_t from, int64_t to, uint32_t *crc, std::string &why);
// The CRC-32C of the first bytes bytes of fd.
int32_t wholeCrc(int32_t fd, int64_t bytes, uint32_t *crc, std::string &why);
// The file fd read whole against the entry's CRC-32C, when the manifest has
// one; why names the shard.
int32_t checkWhole(const ShardEntry &e, int32_t fd, std::string &why);
// crc against the entry's; why names the shard.
int32_t sameCrc(const ShardEntry &e, uint32_t crc, std::string &why);

// Read a whole small file (name in folder, nXDIOOpenIn's flags) through the
// file service.
int32_t readWholeFile(const std::string &folder, const std::string &name, int32_t flags, int64_t limit,
                      std::string &out, std::string &why);

// dir joined with a relative name.
std::string joinPath(const std::string &dir, const std::string &name);
// The folder part of path (with its separator, "" for a bare name) and the
// rest.
std::string parentOf(const std::string &path);
std::string baseOf(const std::string &path);

// Copy msg into a caller's buffer, NUL-terminated and cut to size.
void copyMessage(const std::string &msg, char *err, int32_t errSize);

}  // namespace dtio_set

namespace dtio_set {

// What the core reads of a shard while it sets it up, seen as it is read
// (through the file service's tap on the core's descriptor): every record
// of lists 0 and 1 handed to the merge, the records' bytes to the shard's
// CRC-32C, each record's list bits kept.  So a set-up reads each shard's
// bytes once, whatever the mode: the merge reads no record back, and no
// file is read again for its CRC.  Reads that do not continue one another
// (which set-up does not make) leave it incomplete: the caller then does
// without it.
class ShardPass {
 public:
  // The records of h (nRecs of recWords words from dataOff); feed, when not
  // null, takes the records of lists 0 and 1; with crcFrom not null the
  // CRC-32C goes on from *crcFrom (the header bytes' CRC); with listBits
  // each record's bits 0x1, 0x2 and 0x4 are kept.
  ShardPass(const DIOHdr &h, MergeFeed *feed, const uint32_t *crcFrom, bool listBits);
  ShardPass(const ShardPass &) = delete;
  ShardPass &operator=(const ShardPass &) = delete;
  // Watch the reads through fd until stop; false when the tap is refused.
  bool watch(int32_t fd);
  void stop(int32_t fd);
  // Every record was seen exactly once, in order.
  bool complete() const { return !broken_ && seen_ == nRecs_ && held_ == 0; }
  uint32_t crc() const { return crc_; }
  // Record r's list bits (complete passes with listBits only).
  const std::vector<uint8_t> &listBits() const { return bits_; }

 private:
  static void tap(void *ctx, int32_t at, const void *bytes, int32_t n);
  void take(int64_t at, const uint8_t *p, int64_t n);
  void record(const uint32_t *words);

  int64_t from_, end_, next_, recBytes_, nRecs_, seen_ = 0;
  int32_t outAt_;  // the outputs' word within a record
  MergeFeed *feed_;
  bool crcOn_, keepBits_, broken_ = false;
  uint32_t crc_ = 0;
  std::vector<uint32_t> part_;  // a record split between two reads
  int64_t held_ = 0;            // its bytes so far
  std::vector<uint8_t> bits_;
};

}  // namespace dtio_set

struct DIOShard {
  dtio_set::ShardEntry entry;
  std::string file;  // its path: the set's folder joined with entry.path
  dtio_set::FileId id;  // the file eDIOSetOpen checked
  DIOHdr hdr{};         // its header then
  int64_t firstId = 0;
  MH h = 0;
  DIO *dio = nullptr;    // set up, or only opened for a shard without records
  bool present = true;   // a partial set's shard whose file is there (attached)
  bool inMemory = false;
  // Shards the core cannot set up (no records, outputs and nothing in
  // lists 0 and 1, or an output slot that is never set in the shard alone:
  // -167) are only opened and served by position.
  bool openedOnly = false;
  std::vector<uint32_t> rec;        // one record read by position
  std::vector<int32_t> list[3];     // its lists 0, 1, 2, in file order
  bool crcChecked = false;  // its file read against its CRC-32C since eDIOSetOpen
  std::vector<uint32_t> selection;  // the inputs it delivers (empty: all)
};

// A list's cursor: the order it was rewound to (malloc'd: the library is
// built without exceptions, so a failed allocation must show as null), and
// its next place.  Empty and unbuilt until the first rewind or draw after
// set-up.
struct DIOSetCursor {
  struct Free {
    void operator()(void *p) const { std::free(p); }
  };
  std::unique_ptr<int64_t, Free> ids;
  size_t n = 0, next = 0;
  size_t end = 0;  // n once built, else 0: the draw's one test
  bool built = false;
  // Records held in memory are looked up kAhead draws early (and their
  // lines fetched): place p's pointers are in slot p % kAhead when
  // aheadAt[slot] == p + 1.  In memory the core's pointers stay valid until
  // the next set-up, which releases the cursors.
  static constexpr size_t kAhead = 32;
  size_t aheadAt[kAhead] = {};
  void *aheadIn[kAhead] = {};
  float *aheadOut[kAhead] = {};
};

struct DIOSet {
  std::vector<DIOShard> shards;
  // Where the shards are opened: beneath dir by their manifest paths, or,
  // for a single dataset file opened as a set, by its path as given.
  std::string dir;
  bool single = false;
  int32_t inFlags = 0;  // nXDIOOpenIn's flags for the shards
  int32_t openFlags = 0;  // eDIOSetOpenWith's
  bool partial = false;   // DIOSET_PARTIAL: shards may be absent, served by position
  // eDIOSetReadRec before set-up: the shard whose file it holds open.
  int32_t readFd = -1, readShard = -1;
  // eDIOSetReadRecsWith(DIOSET_VERIFY) going through shard verifyShard in
  // order: the CRC-32C of its bytes up to record verifyNext.
  int32_t verifyShard = -1;
  int64_t verifyNext = 0;
  uint32_t verifyCrc = 0;
  std::vector<int64_t> firstIds;  // each shard's first global ID, for the shard search
  DIOSetCursor cursors[4];  // lists 0 to 3
  int32_t nIn = 0, nOut = 0;
  int64_t records = 0;
  int64_t lists[3] = {0, 0, 0};
  bool setUp = false;
  bool anyInMemory = false;  // a shard held in memory: the cursors fetch ahead
  uint64_t randWord = 0;  // the shards' generator word; their lists are never shuffled
  dtio_set::Findings findings;
  std::string error;
  // eDIOSetGather's scratch (malloc'd), kept for the next call.
  std::unique_ptr<unsigned char, DIOSetCursor::Free> gather;
  size_t gatherBytes = 0;
};

namespace dtio_set {
// Open shard s of set: *fd, or a code with why naming it.  With expect,
// the file must still be the one eDIOSetOpen checked (same file, not
// changed since).
int32_t openShard(const DIOSet &set, const DIOShard &s, bool expect, int32_t *fd, std::string &why);
// The shard's file as probed against its manifest entry; why names it.
int32_t checkProbe(const ShardEntry &e, const ShardProbe &p, int64_t nIn, int64_t nOut, std::string &why);
// Shard s opened for the core through fd, the file the set checked.  0, or
// a code with why.
int32_t openForCore(DIOShard &s, int32_t fd, std::string &why);
// Set up shard s of a partial set (present): opened for the core and served
// by position (with verify, read whole against its CRC-32C first).  0, or a
// code with why naming it (the shard then released).
int32_t setUpByPosition(const DIOSet &set, DIOShard &s, bool verify, std::string &why);
// Release shard s's object and lists.
void releaseShard(DIOShard &s);
// The first absent shard, or -1.
int32_t firstAbsent(const DIOSet &set);
// Shard s's list (0 to 2) in its file order, as global IDs, from ids on
// (ids moves past them).
int32_t shardList(DIOSet &set, DIOShard &s, int32_t list, int64_t *&ids);
// The failure (-133) for a record, list or order that needs absent s.
int32_t absentShard(DIOSet &set, const DIOShard &s);
// Close the descriptor eDIOSetReadRec keeps.
void closeReadFile(DIOSet &set);
// Mark s, opened, as served by position: its lists read from its flag
// words, or taken from listBits (each record's list bits, as a pass of the
// core's set-up saw them).  0, or a code with why naming it.
int32_t openOnly(DIOShard &s, const uint32_t *selection, int32_t nIn, std::string &why,
                 const std::vector<uint8_t> *listBits = nullptr);
// Record r of such a shard as eDIODataByID delivers it.
int32_t readByPosition(DIOShard &s, int32_t nIn, int32_t r, void **inputs, float **outputs);
// The shard holding global id (a valid id): the last shard whose firstId <=
// id (of shards sharing a firstId only the last one holds records; an empty
// shard at the end starts past every ID).  Halving without branches: the
// comparisons for IDs drawn at random cannot be predicted.  Inline, as the
// record path below: a draw in file mode waits for memory, and the fewer
// instructions run between two draws, the more of the next one the
// processor starts while the last one's bytes are on their way.
inline size_t shardOf(const DIOSet &set, int64_t id) {
  const int64_t *first = set.firstIds.data();
  size_t lo = 0, n = set.firstIds.size();
  while (n > 1) {
    const size_t half = n / 2;
    lo = first[lo + half] <= id ? lo + half : lo;
    n -= half;
  }
  return lo;
}
// The failure of a record's retrieval: both pointers null, the message
// naming the shard.
int32_t failRecord(DIOSet &set, const DIOShard &s, int32_t r, int32_t rc, void **inputs, float **outputs);
// Record id (0 <= id < records) of a set-up set, as eDIOSetDataByID
// delivers it.
inline int32_t recordById(DIOSet &set, int64_t id, void **inputs, float **outputs) {
  DIOShard &s = set.shards[shardOf(set, id)];
  const int32_t r = static_cast<int32_t>(id - s.firstId);
  const int32_t rc = __builtin_expect(s.openedOnly, 0) ? readByPosition(s, set.nIn, r, inputs, outputs)
                                                       : eDIODataByID(s.dio, r, inputs, outputs);
  return __builtin_expect(rc == DIO_OK, 1) ? DIO_OK : failRecord(set, s, r, rc, inputs, outputs);
}
// Record id (0 <= id < records) when its shard holds it in memory: its
// pointers, and its lines fetched into the cache, so that a cursor's draw a
// few places later finds it there.  false for a record served from a file.
bool lookAhead(DIOSet &set, int64_t id, void **inputs, float **outputs);
// Release every shard object; the set is left not set up.
void releaseShards(DIOSet &set);
// Record msg as the set's last failure and return code.
int32_t failSet(DIOSet &set, int32_t code, const std::string &msg);
// "DIO_ERR_READ (read failed or came up short)".
std::string codeText(int32_t code);
}  // namespace dtio_set

#endif  // QORV_DTIO_SET_INTERNAL_H
