// Opening, closing and setting up a set: every shard checked against the
// manifest, set up in the chosen mode, and released together on failure.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <string>
#include <vector>

#include "dtio_set/set_internal.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"

namespace {

using dtio_set::Manifest;
using dtio_set::ShardEntry;

// Eight digits from the top nibble down, leading zeros kept, so 42 gives 0x0000002a and two CRCs
// line up in a message.
std::string hex(uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int k = 28; k >= 0; k -= 4) s += digits[(v >> k) & 0xF];
  return s;
}

std::string listsText(const int64_t l[3]) {
  return std::to_string(l[0]) + "/" + std::to_string(l[1]) + "/" + std::to_string(l[2]);
}

}  // namespace

int32_t dtio_set::checkProbe(const ShardEntry &e, const dtio_set::ShardProbe &p, int64_t nIn, int64_t nOut,
                             std::string &why) {
  std::string what;
  if (p.bytes != e.bytes) {
    why = e.path + ": size " + std::to_string(p.bytes) + " bytes, manifest says " + std::to_string(e.bytes);
    return DIO_ERR_READ;
  }
  if (p.headerCrc != e.headerCrc) {
    why = e.path + ": header CRC-32 " + hex(p.headerCrc) + ", manifest says " + hex(e.headerCrc) +
          " (the file was replaced or changed)";
    return DIO_ERR_READ;
  }
  if (!dtio_set::headerSane(p.hdr, what)) {
    why = e.path + ": " + what;
    return DIO_ERR_READ;
  }
  int64_t lists[3] = {p.hdr.nSet[0], p.hdr.nSet[1], p.hdr.nSet[2]};
  if (p.hdr.nRecs != e.records || lists[0] != e.lists[0] || lists[1] != e.lists[1] || lists[2] != e.lists[2]) {
    why = e.path + ": header holds " + std::to_string(p.hdr.nRecs) + " records, lists " + listsText(lists) +
          "; manifest says " + std::to_string(e.records) + ", " + listsText(e.lists);
    return DIO_ERR_READ;
  }
  if (p.hdr.nIn != nIn || p.hdr.nOut != nOut) {
    why = e.path + ": nIn " + std::to_string(p.hdr.nIn) + ", nOut " + std::to_string(p.hdr.nOut) +
          "; manifest says " + std::to_string(nIn) + ", " + std::to_string(nOut);
    return DIO_ERR_READ;
  }
  return DIO_OK;
}

namespace {

// A shard loaded whole by the core (memory mode: its records as stored, in
// one block) against the entry's CRC-32C: the header probed, the block, and
// what the file holds after the records, so that the bytes checked are the
// very bytes served and the file is not read again.  A header whose records
// do not start at byte 44 is read whole from the file instead.
int32_t checkLoaded(const DIOShard &s, const dtio_set::ShardProbe &p, int32_t fd, std::string &why) {
  const ShardEntry &e = s.entry;
  if (!e.hasFileCrc) return DIO_OK;
  const int64_t records = static_cast<int64_t>(p.hdr.recWords) * 4 * p.hdr.nRecs;
  if (p.hdr.dataOff != 44 || 44 + records > e.bytes) return dtio_set::checkWhole(e, fd, why);
  uint32_t crc = dtio_set::crc32c(0, p.raw, 44);
  crc = dtio_set::crc32c(crc, reinterpret_cast<const uint8_t *>(s.dio->data), static_cast<size_t>(records));
  std::string what;
  const int32_t rc = dtio_set::crcOfRange(fd, 44 + records, e.bytes, &crc, what);
  if (rc != DIO_OK) {
    why = e.path + ": " + what;
    return rc;
  }
  return dtio_set::sameCrc(e, crc, why);
}

// A shard whose records' CRC-32C (from the header's on) came along with
// set-up's reads: the tail of its file read and the whole compared.
int32_t checkSeen(const DIOShard &s, uint32_t crc, int32_t fd, std::string &why) {
  const ShardEntry &e = s.entry;
  const int64_t end = 44 + static_cast<int64_t>(s.dio->hdr.recWords) * 4 * s.dio->hdr.nRecs;
  if (end > e.bytes) return dtio_set::checkWhole(e, fd, why);
  std::string what;
  const int32_t rc = dtio_set::crcOfRange(fd, end, e.bytes, &crc, what);
  if (rc != DIO_OK) {
    why = e.path + ": " + what;
    return rc;
  }
  return dtio_set::sameCrc(e, crc, why);
}

// 1 when the open file fd begins with a dataset header's magic word, 0 when
// it does not, -1 when it cannot be read.
int32_t isDatasetFile(int32_t fd) {
  uint8_t b[4] = {0, 0, 0, 0};
  int32_t got = nXDIORead(fd, b, 4);
  if (got < 0 || lXDIOSeek(fd, 0, XDIO_SEEK_SET) != 0) return -1;
  uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return got == 4 && magic == DIO_HDR_MAGIC ? 1 : 0;
}

// The manifest of path (folder, manifest file or dataset file), the folder
// its shard paths are relative to, and whether path is a single dataset
// file (then p receives its probe).  Every file is opened with
// nXDIOOpenIn: without blocking, regular files only, manifest.json in a
// folder beneath it; a path the caller gave may be a link.
int32_t loadManifest(const std::string &path, int32_t inFlags, Manifest &m, std::string &dir, bool &single,
                     dtio_set::ShardProbe &p, std::string &why) {
  std::string text, what;
  single = false;
  std::string inFolder = dtio_set::joinPath(path, "manifest.json");
  // A folder: it opens as one (a file or a FIFO named as a folder does not).
  int32_t rc = dtio_set::readWholeFile(path, "manifest.json", inFlags, DIOSET_MAX_MANIFEST_BYTES, text, what);
  if (rc == DIO_OK) {
    dir = path;
    rc = dtio_set::parseManifest(text, m, what);
    if (rc != DIO_OK) why = inFolder + ": " + what;
    return rc;
  }
  if (what != dtio_set::kCannotOpen) {
    why = inFolder + ": " + what;
    return rc;
  }
  dtio_set::HeldFd f;
  rc = dtio_set::openIn(dtio_set::parentOf(path), dtio_set::baseOf(path), XDIO_IN_LINKS_OUT, &f.fd, what);
  if (rc != DIO_OK) {
    why = path + ": cannot be opened or read (no set folder with a manifest.json, and no regular manifest or "
                 "dataset file: " + (what == dtio_set::kCannotOpen ? "missing or not permitted" : what) + ")";
    return DIO_ERR_OPEN;
  }
  int32_t kind = isDatasetFile(f.fd);
  if (kind < 0) {
    why = path + ": cannot be read";
    return DIO_ERR_OPEN;
  }
  if (kind == 1) {  // a single dataset file: a set of one shard
    rc = dtio_set::probeShard(f.fd, p, what);
    if (rc == DIO_OK && !dtio_set::headerSane(p.hdr, what)) rc = DIO_ERR_READ;
    if (rc != DIO_OK) {
      why = path + ": " + what;
      return rc;
    }
    dir.clear();
    single = true;
    ShardEntry e;
    e.path = path;
    e.records = p.hdr.nRecs;
    for (int j = 0; j < 3; ++j) e.lists[j] = m.lists[j] = p.hdr.nSet[j];
    e.bytes = p.bytes;
    e.headerCrc = p.headerCrc;
    m.nIn = p.hdr.nIn;
    m.nOut = p.hdr.nOut;
    m.records = e.records;
    m.shards.assign(1, e);
    return DIO_OK;
  }
  int32_t size = lXDIOSeek(f.fd, 0, XDIO_SEEK_END);
  if (size < 0 || size > DIOSET_MAX_MANIFEST_BYTES || lXDIOSeek(f.fd, 0, XDIO_SEEK_SET) != 0) {
    why = path + ": larger than " + std::to_string(DIOSET_MAX_MANIFEST_BYTES) + " bytes, or its size cannot be read";
    return DIO_ERR_READ;
  }
  text.assign(static_cast<size_t>(size), '\0');
  if ((size ? nXDIORead(f.fd, &text[0], size) : 0) != size) {
    why = path + ": read failed or came up short";
    return DIO_ERR_READ;
  }
  rc = dtio_set::parseManifest(text, m, what);
  if (rc != DIO_OK) {
    why = path + ": " + what;
    return rc;
  }
  dir = dtio_set::parentOf(path);
  return DIO_OK;
}

// Failures go to the caller's buffer because there is no set object yet whose error text could
// hold them.
int32_t openFailure(int32_t code, const std::string &msg, char *err, int32_t errSize) {
  dtio_set::copyMessage(msg, err, errSize);
  return code;
}

// Input i is bit i & 31 of word i >> 5, so input 37 is bit 5 of word 1. The selection must
// therefore hold at least nIn bits rounded up to whole words.
bool selectsAny(const uint32_t *sel, int32_t nIn) {
  for (int32_t i = 0; i < nIn; ++i)
    if ((sel[i >> 5] >> (i & 31)) & 1u) return true;
  return false;
}

// Bytes a shard takes loaded: the words it keeps per record and 8 bytes per
// list entry.
uint64_t memoryCost(const DIOShard &s, int32_t nIn, int32_t nOut, const uint32_t *selection) {
  int64_t kept = nIn;
  if (selection && nIn > 0) {
    int64_t picked = 0;
    for (int32_t i = 0; i < nIn; ++i) picked += (selection[i >> 5] >> (i & 31)) & 1u;
    // A selection without a set bit counts as all inputs. For example, 1000 records with 4 of 10
    // inputs picked, 1 output and 1000 list entries cost 1000 * (1 + 4 + 1) * 4 + 8000 = 32000
    // bytes.
    if (picked > 0) kept = picked;
  }
  const ShardEntry &e = s.entry;
  return static_cast<uint64_t>(e.records) * static_cast<uint64_t>(1 + kept + nOut) * 4u +
         static_cast<uint64_t>(e.lists[0] + e.lists[1] + e.lists[2]) * 8u;
}

// why with a leading "shard K: " given the shard's path.
std::string nameShard(const DIOSet &set, const std::string &why) {
  // With shard 2 stored as c.dat, "shard 2: text" becomes "c.dat: text". Text of another form, or
  // with an index outside the set, comes back unchanged.
  if (why.compare(0, 6, "shard ") != 0) return why;
  size_t end = 6;
  uint64_t k = 0;
  // The bound on k stops the loop once the number is past the last shard, so a long run of digits
  // cannot overflow it.
  while (end < why.size() && why[end] >= '0' && why[end] <= '9' && k < set.shards.size())
    k = k * 10 + static_cast<uint64_t>(why[end++] - '0');
  if (end == 6 || end >= why.size() || why[end] != ':' || k >= set.shards.size()) return why;
  return set.shards[k].entry.path + why.substr(end);
}

}  // namespace

namespace dtio_set {

void releaseShards(DIOSet &set) {
  closeReadFile(set);
  for (DIOShard &s : set.shards) releaseShard(s);
  set.anyInMemory = false;
  for (DIOSetCursor &c : set.cursors) c = DIOSetCursor{};
  set.findings = Findings{};
  set.setUp = false;
}

}  // namespace dtio_set

namespace {

// A new set of the manifest m (its shards' files as probes gives them).
int32_t makeSet(const Manifest &m, const std::string &dir, bool single, int32_t flags,
                const std::vector<dtio_set::ShardProbe> &probes, DIOSet **set, char *err, int32_t errSize) {
  DIOSet *s = new (std::nothrow) DIOSet;
  if (!s) return openFailure(DIO_ERR_NOMEM, "no memory for the set", err, errSize);
  s->dir = dir;
  s->single = single;
  s->openFlags = flags;
  s->inFlags = (flags & DIOSET_OUTSIDE_LINKS) ? XDIO_IN_LINKS_OUT : 0;
  s->nIn = static_cast<int32_t>(m.nIn);
  s->nOut = static_cast<int32_t>(m.nOut);
  s->records = m.records;
  for (int j = 0; j < 3; ++j) s->lists[j] = m.lists[j];
  s->shards.resize(m.shards.size());
  s->firstIds.resize(m.shards.size());
  int64_t first = 0;
  for (size_t k = 0; k < m.shards.size(); ++k) {
    DIOShard &sh = s->shards[k];
    sh.entry = m.shards[k];
    sh.file = dir.empty() ? sh.entry.path : dtio_set::joinPath(dir, sh.entry.path);
    sh.id = probes[k].id;
    sh.hdr = probes[k].hdr;
    sh.firstId = s->firstIds[k] = first;
    first += sh.entry.records;
  }
  dtio_set::copyMessage("", err, errSize);
  *set = s;
  return DIO_OK;
}

// Two shards that are one file (a hard link, a link inside the folder, or
// the same name spelt twice): why names both.
bool sameFiles(const Manifest &m, const std::vector<dtio_set::ShardProbe> &probes, std::string &why) {
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, size_t>> ids(probes.size());
  for (size_t k = 0; k < probes.size(); ++k) ids[k] = {{probes[k].id.volume, probes[k].id.index}, k};
  std::sort(ids.begin(), ids.end());
  for (size_t k = 1; k < ids.size(); ++k)
    if (ids[k].first == ids[k - 1].first) {
      const size_t a = std::min(ids[k].second, ids[k - 1].second), b = std::max(ids[k].second, ids[k - 1].second);
      why = m.shards[a].path + " and " + m.shards[b].path + " are the same file (a shard is listed once)";
      return true;
    }
  return false;
}

}  // namespace

extern "C" DIOSET_API int32_t eDIOSetOpenWith(const char *path, int32_t flags, DIOSet **set, char *err,
                                              int32_t errSize) {
  if (!set) return openFailure(DIO_ERR_ARG, "null set address", err, errSize);
  *set = nullptr;
  if (!path) return openFailure(DIO_ERR_ARG, "null path", err, errSize);
  if (flags & ~(DIOSET_OUTSIDE_LINKS | DIOSET_PARTIAL))
    return openFailure(DIO_ERR_ARG, "unknown flags " + std::to_string(flags), err, errSize);
  const int32_t inFlags = (flags & DIOSET_OUTSIDE_LINKS) ? XDIO_IN_LINKS_OUT : 0;
  const bool partial = (flags & DIOSET_PARTIAL) != 0;
  Manifest m;
  std::string dir, why;
  bool single = false;
  std::vector<dtio_set::ShardProbe> probes(1);
  std::vector<bool> present;
  int32_t rc = loadManifest(path, inFlags, m, dir, single, probes[0], why);
  if (rc != DIO_OK) return openFailure(rc, why, err, errSize);
  if (!single) {
    probes.assign(m.shards.size(), dtio_set::ShardProbe{});
    present.assign(m.shards.size(), true);
    for (size_t k = 0; k < m.shards.size(); ++k) {
      const ShardEntry &e = m.shards[k];
      dtio_set::HeldFd f;
      std::string what;
      rc = dtio_set::openIn(dir, e.path, inFlags, &f.fd, what);
      if (rc != DIO_OK && partial && what == dtio_set::kCannotOpen) {
        // Absent from a partial set; its place in the identity check below
        // is a file no shard can be.
        present[k] = false;
        probes[k].id.volume = UINT64_MAX;
        probes[k].id.index = k;
        DIOHdr &h = probes[k].hdr;  // what the manifest says its header holds
        h.magic = DIO_HDR_MAGIC;
        h.nRecs = static_cast<int32_t>(e.records);
        h.nIn = static_cast<int32_t>(m.nIn);
        h.nOut = static_cast<int32_t>(m.nOut);
        h.recWords = static_cast<int32_t>(1 + m.nIn + m.nOut);
        for (int j = 0; j < 3; ++j) h.nSet[j] = static_cast<int32_t>(e.lists[j]);
        h.nSet[3] = h.nSet[0] + h.nSet[1];
        continue;
      }
      if (rc == DIO_OK) rc = dtio_set::probeShard(f.fd, probes[k], what);
      if (rc != DIO_OK) return openFailure(rc, e.path + ": " + what, err, errSize);
      rc = dtio_set::checkProbe(e, probes[k], m.nIn, m.nOut, why);
      if (rc != DIO_OK) return openFailure(rc, why, err, errSize);
    }
    if (sameFiles(m, probes, why)) return openFailure(DIO_ERR_READ, why, err, errSize);
  }
  rc = makeSet(m, dir, single, flags, probes, set, err, errSize);
  if (rc == DIO_OK && partial) {
    (*set)->partial = true;
    for (size_t k = 0; k < present.size(); ++k) (*set)->shards[k].present = present[k];
  }
  return rc;
}

extern "C" DIOSET_API int32_t eDIOSetOpen(const char *path, DIOSet **set, char *err, int32_t errSize) {
  return eDIOSetOpenWith(path, 0, set, err, errSize);
}

extern "C" DIOSET_API int32_t eDIOSetOpenAgain(const DIOSet *set, DIOSet **again, char *err, int32_t errSize) {
  if (!again) return openFailure(DIO_ERR_ARG, "null set address", err, errSize);
  *again = nullptr;
  if (!set) return openFailure(DIO_ERR_ARG, "null set", err, errSize);
  DIOSet *s = new (std::nothrow) DIOSet;
  if (!s) return openFailure(DIO_ERR_NOMEM, "no memory for the set", err, errSize);
  s->dir = set->dir;
  s->single = set->single;
  s->inFlags = set->inFlags;
  s->openFlags = set->openFlags;
  s->partial = set->partial;
  s->nIn = set->nIn;
  s->nOut = set->nOut;
  s->records = set->records;
  for (int j = 0; j < 3; ++j) s->lists[j] = set->lists[j];
  s->firstIds = set->firstIds;
  s->shards.resize(set->shards.size());
  for (size_t k = 0; k < set->shards.size(); ++k) {
    const DIOShard &from = set->shards[k];
    DIOShard &to = s->shards[k];
    to.entry = from.entry;
    to.file = from.file;
    to.id = from.id;
    to.hdr = from.hdr;
    to.firstId = from.firstId;
    to.present = from.present;
  }
  dtio_set::copyMessage("", err, errSize);
  *again = s;
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetClose(DIOSet *set) {
  if (!set) return DIO_OK;
  dtio_set::releaseShards(*set);
  delete set;
  return DIO_OK;
}

namespace dtio_set {

int32_t openShard(const DIOSet &set, const DIOShard &s, bool expect, int32_t *fd, std::string &why) {
  std::string what;
  const int32_t rc = set.single ? openIn(parentOf(s.entry.path), baseOf(s.entry.path), XDIO_IN_LINKS_OUT, fd, what)
                                : openIn(set.dir, s.entry.path, set.inFlags, fd, what);
  if (rc != DIO_OK) {
    why = s.entry.path + ": " + what;
    return rc;
  }
  FileId now;
  if (expect && (eXDIOFileId(*fd, &now.volume, &now.index, &now.modified) != 0 || !(now == s.id))) {
    nXDIOClose(*fd);
    *fd = -1;
    why = s.entry.path + (now.sameFile(s.id) ? ": changed since the set was opened"
                                             : ": replaced by another file since the set was opened");
    return DIO_ERR_READ;
  }
  return DIO_OK;
}

}  // namespace dtio_set

// Shard s opened for the core through fd, the file the set checked: by a
// name of that very descriptor where the system has one, else by its path,
// the file then checked to be the same.
int32_t dtio_set::openForCore(DIOShard &s, int32_t fd, std::string &why) {
  char alias[64];
  const bool pinned = nXDIOReopenPath(fd, alias, static_cast<int32_t>(sizeof alias)) > 0;
  s.h = mhDIOOpen(pinned ? alias : s.file.c_str());
  s.dio = s.h ? static_cast<DIO *>(vpMH2Memt(nullptr, s.h)) : nullptr;
  if (!s.dio) {
    why = s.entry.path + ": cannot be opened";
    return DIO_ERR_OPEN;
  }
  dtio_set::FileId opened;
  if (eXDIOFileId(s.dio->fd, &opened.volume, &opened.index, &opened.modified) != 0 || !opened.sameFile(s.id)) {
    why = s.entry.path + ": replaced by another file while it was opened";
    return DIO_ERR_READ;
  }
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetSetUp(DIOSet *set, int32_t mode, const uint32_t *selection,
                                           uint64_t memBudget) {
  if (!set) return DIO_ERR_ARG;
  dtio_set::releaseShards(*set);
  set->error.clear();
  const bool verify = (mode & DIOSET_VERIFY) != 0;
  mode &= ~DIOSET_VERIFY;
  if (mode != DIOSET_FILE && mode != DIOSET_MEMORY && mode != DIOSET_PACKED)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "set-up mode " + std::to_string(mode) + " is not 0, 1 or 2");
  if (set->partial) {
    if (mode != DIOSET_FILE)
      return dtio_set::failSet(*set, DIO_ERR_ARG, "a partial set is set up in file mode only");
    for (DIOShard &s : set->shards) {
      std::string why;
      const int32_t rc = s.present ? dtio_set::setUpByPosition(*set, s, verify, why) : DIO_OK;
      s.openedOnly = true;  // an absent one too: its records are refused by position
      if (rc != DIO_OK) {
        dtio_set::releaseShards(*set);
        return dtio_set::failSet(*set, rc, why);
      }
    }
    set->setUp = true;
    return DIO_OK;
  }
  const uint32_t *sel = mode == DIOSET_PACKED ? selection : nullptr;
  uint64_t left = memBudget;
  std::vector<dtio_set::ShardView> views;
  views.reserve(set->shards.size());
  // Several shards with outputs: the records of lists 0 and 1 go to the
  // merge as each shard's set-up reads them, so that none is read back.
  std::unique_ptr<dtio_set::MergeFeed> feed;
  if (set->shards.size() > 1 && set->nOut > 0 && set->lists[0] + set->lists[1] > 0)
    feed.reset(new (std::nothrow) dtio_set::MergeFeed(set->nOut));
  bool fedAll = feed != nullptr;
  for (DIOShard &s : set->shards) {
    std::string why;
    // The file may have been replaced or changed since the set was opened.
    dtio_set::HeldFd f;
    dtio_set::ShardProbe p;
    int32_t rc = dtio_set::openShard(*set, s, true, &f.fd, why);
    if (rc == DIO_OK) {
      std::string what;
      rc = dtio_set::probeShard(f.fd, p, what);
      if (rc != DIO_OK) why = s.entry.path + ": " + what;
    }
    if (rc == DIO_OK) rc = checkProbe(s.entry, p, set->nIn, set->nOut, why);
    if (rc == DIO_OK) rc = dtio_set::openForCore(s, f.fd, why);
    // The core sets up no shard with outputs and nothing in lists 0 and 1
    // (a shard of list 2 only): it is served by position, its lists found
    // here.
    bool byPosition =
        rc == DIO_OK && (s.entry.records == 0 || (set->nOut > 0 && s.entry.lists[0] + s.entry.lists[1] == 0));
    std::unique_ptr<dtio_set::ShardPass> pass;
    bool crcAlong = false, seenAll = false;
    if (rc == DIO_OK && !byPosition) {
      s.inMemory = mode != DIOSET_FILE;
      uint64_t cost = 0;
      if (s.inMemory && memBudget != 0) {
        cost = memoryCost(s, set->nIn, set->nOut, sel);
        s.inMemory = cost <= left;
        if (s.inMemory) left -= cost;
      }
      // The CRC-32C goes along with set-up's reads wherever it is checked
      // after (the records right after the header), the merge's records too.
      crcAlong = s.entry.hasFileCrc && s.dio->hdr.dataOff == 44 && (verify || s.inMemory);
      const uint32_t headCrc = crcAlong ? dtio_set::crc32c(0, p.raw, 44) : 0;
      if (feed || crcAlong)
        pass.reset(new (std::nothrow) dtio_set::ShardPass(s.dio->hdr, feed.get(), crcAlong ? &headCrc : nullptr,
                                                          feed != nullptr));
      const bool watched = pass && pass->watch(s.dio->fd);
      rc = eDIOSetUp(s.h, s.inMemory ? 1 : 0, s.inMemory ? sel : nullptr,
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&set->randWord)));
      if (watched) pass->stop(s.dio->fd);
      seenAll = watched && pass->complete();
      if (!seenAll) fedAll = false;
      // Nor one in which a slot is never set (a class it lacks) when the
      // set has other shards: the merged findings apply that rule to the
      // whole set.
      if (rc == DIO_ERR_ZEROFREQ && set->shards.size() > 1) {
        if (s.inMemory) left += cost;
        byPosition = true;
        rc = DIO_OK;
      } else if (rc != DIO_OK) {
        why = s.entry.path + ": set-up failed: " + dtio_set::codeText(rc);
      }
    }
    if (byPosition) rc = dtio_set::openOnly(s, sel, set->nIn, why, seenAll ? &pass->listBits() : nullptr);
    // A shard whose records were read whole (loaded) is checked whole too:
    // the bytes set-up read, or else the file, through the descriptor the
    // set checked.
    const bool check = verify || s.inMemory;
    if (rc == DIO_OK && check && crcAlong && seenAll) rc = checkSeen(s, pass->crc(), f.fd, why);
    else if (rc == DIO_OK && s.inMemory && !(s.dio->flags & DIO_PACKED)) rc = checkLoaded(s, p, f.fd, why);
    else if (rc == DIO_OK && check) rc = dtio_set::checkWhole(s.entry, f.fd, why);
    if (rc != DIO_OK) {
      dtio_set::releaseShards(*set);
      return dtio_set::failSet(*set, rc, why);
    }
    if (byPosition) {
      views.push_back({s.dio, s.firstId, s.entry.records});
      continue;
    }
    // A shard served from its file delivers the inputs the loaded ones keep.
    if (!s.inMemory && sel && selectsAny(sel, set->nIn)) {
      rc = eDIOSetVarSel(s.h, sel);
      if (rc != DIO_OK) why = s.entry.path + ": selection: " + dtio_set::codeText(rc);
    }
    if (rc == DIO_OK) {
      const DIOHdr &h = s.dio->hdr;  // set-up read it again
      if (h.nRecs != s.entry.records || h.nSet[0] != s.entry.lists[0] || h.nSet[1] != s.entry.lists[1] ||
          h.nSet[2] != s.entry.lists[2] || h.nIn != set->nIn || h.nOut != set->nOut) {
        rc = DIO_ERR_READ;
        why = s.entry.path + ": changed during set-up";
      }
    }
    if (rc != DIO_OK) {
      dtio_set::releaseShards(*set);
      return dtio_set::failSet(*set, rc, why);
    }
    views.push_back({s.dio, s.firstId, s.entry.records});
  }
  std::string why;
  int32_t rc = fedAll ? dtio_set::mergeFed(views, *feed, set->findings, why)
                      : dtio_set::mergeFindings(views, set->findings, why);
  if (rc != DIO_OK) {
    dtio_set::releaseShards(*set);
    return dtio_set::failSet(*set, rc, "findings: " + nameShard(*set, why));
  }
  for (const DIOShard &s : set->shards) set->anyInMemory = set->anyInMemory || s.inMemory;
  set->setUp = true;
  return DIO_OK;
}
