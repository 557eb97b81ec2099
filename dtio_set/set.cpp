// Opening, closing and setting up a set: every shard checked against the
// manifest, set up in the chosen mode, and released together on failure.
#include <cstdint>
#include <new>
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

// The shard's file as it is now against its manifest entry; why names it.
int32_t checkShard(const ShardEntry &e, const std::string &file, int64_t nIn, int64_t nOut, std::string &why) {
  // The tests run from the file as a whole to its details, and the first mismatch decides the
  // message. eDIOSetOpen calls this for the shards before it creates a set, and eDIOSetSetUp again
  // before it opens each one.
  dtio_set::ShardProbe p;
  std::string what;
  int32_t rc = dtio_set::probeShard(file, p, what);
  if (rc != DIO_OK) {
    why = e.path + ": " + what;
    return rc;
  }
  if (p.bytes != e.bytes) {
    why = e.path + ": size " + std::to_string(p.bytes) + " bytes, manifest says " + std::to_string(e.bytes);
    return DIO_ERR_READ;
  }
  // The size test alone would pass a replacement of equal length.
  if (p.headerCrc != e.headerCrc) {
    why = e.path + ": header CRC-32 " + hex(p.headerCrc) + ", manifest says " + hex(e.headerCrc) +
          " (the file was replaced or changed)";
    return DIO_ERR_READ;
  }
  // A matching CRC shows only that the header is the one the manifest recorded, not that it
  // describes a dataset, so its shape is tested before its counts are used.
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

// 1 when the file at path begins with a dataset header's magic word, 0 when
// it does not, -1 when it cannot be opened or read.
int32_t isDatasetFile(const std::string &path) {
  int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0);
  if (fd < 0) return -1;
  uint8_t b[4] = {0, 0, 0, 0};
  int32_t got = nXDIORead(fd, b, 4);
  nXDIOClose(fd);
  if (got < 0) return -1;
  // The bytes are put together lowest first, so the result does not depend on the machine's byte
  // order. A file shorter than four bytes reads short and counts as no dataset (0), not as an
  // error.
  uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                   static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return got == 4 && magic == DIO_HDR_MAGIC ? 1 : 0;
}

std::string parentOf(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  if (at == std::string::npos) return "";
  // The separator stays on: sets/a/m.json gives sets/a/, and a bare m.json gives an empty string,
  // which eDIOSetOpen takes to mean that shard paths are used as they stand.
  return path.substr(0, at + 1);
}

// The manifest of path (folder, manifest file or dataset file), and the
// folder its shard paths are relative to.
int32_t loadManifest(const std::string &path, Manifest &m, std::string &dir, std::string &why) {
  std::string text, what;
  // The path is tried as a folder first, then as a dataset file, and last as the manifest itself.
  std::string inFolder = dtio_set::joinPath(path, "manifest.json");
  int32_t rc = dtio_set::readWholeFile(inFolder, DIOSET_MAX_MANIFEST_BYTES, text, what);
  if (rc == DIO_OK) {
    dir = path;
    rc = dtio_set::parseManifest(text, m, what);
    if (rc != DIO_OK) why = inFolder + ": " + what;
    return rc;
  }
  // Only a manifest.json that cannot be opened lets the other readings of path be tried. One that
  // opens but fails to read ends the search, so its error is not hidden behind a later one.
  if (rc != DIO_ERR_OPEN) {
    why = inFolder + ": " + what;
    return rc;
  }
  int32_t kind = isDatasetFile(path);
  if (kind < 0) {
    why = path + ": cannot be opened or read (no set folder, manifest or dataset file)";
    return DIO_ERR_OPEN;
  }
  if (kind == 1) {  // a single dataset file: a set of one shard
    dtio_set::ShardProbe p;
    rc = dtio_set::probeShard(path, p, what);
    if (rc == DIO_OK && !dtio_set::headerSane(p.hdr, what)) rc = DIO_ERR_READ;
    if (rc != DIO_OK) {
      why = path + ": " + what;
      return rc;
    }
    // The entry carries the caller's whole path, so the folder must be empty or eDIOSetOpen would
    // join it a second time.
    dir.clear();
    ShardEntry e;
    e.path = path;
    e.records = p.hdr.nRecs;
    // With a single shard the set's list totals equal the shard's own, so both are filled
    // together.
    for (int j = 0; j < 3; ++j) e.lists[j] = m.lists[j] = p.hdr.nSet[j];
    e.bytes = p.bytes;
    e.headerCrc = p.headerCrc;
    m.nIn = p.hdr.nIn;
    m.nOut = p.hdr.nOut;
    m.records = e.records;
    m.shards.assign(1, e);
    return DIO_OK;
  }
  rc = dtio_set::readWholeFile(path, DIOSET_MAX_MANIFEST_BYTES, text, what);
  if (rc == DIO_OK) rc = dtio_set::parseManifest(text, m, what);
  if (rc != DIO_OK) {
    why = path + ": " + what;
    return rc;
  }
  dir = parentOf(path);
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

// Entry, file and firstId stay as they are, so the set can be set up again without being reopened.
// Handles are zeroed once closed, so a repeated call closes nothing twice.
void releaseShards(DIOSet &set) {
  for (DIOShard &s : set.shards) {
    if (s.h) eDIOClose(s.h);
    s.h = 0;
    s.dio = nullptr;
    s.inMemory = false;
    s.openedOnly = false;
    s.rec.clear();
    for (std::vector<int32_t> &l : s.list) l.clear();
    s.selection.clear();
  }
  set.findings = Findings{};
  set.setUp = false;
}

}  // namespace dtio_set

extern "C" DIOSET_API int32_t eDIOSetOpen(const char *path, DIOSet **set, char *err, int32_t errSize) {
  if (!set) return openFailure(DIO_ERR_ARG, "null set address", err, errSize);
  *set = nullptr;
  if (!path) return openFailure(DIO_ERR_ARG, "null path", err, errSize);
  Manifest m;
  std::string dir, why;
  int32_t rc = loadManifest(path, m, dir, why);
  if (rc != DIO_OK) return openFailure(rc, why, err, errSize);
  // All shards are checked before the set is allocated, so a failure here has nothing to release
  // and *set stays null.
  for (const ShardEntry &e : m.shards) {
    rc = checkShard(e, dir.empty() ? e.path : dtio_set::joinPath(dir, e.path), m.nIn, m.nOut, why);
    if (rc != DIO_OK) return openFailure(rc, why, err, errSize);
  }
  DIOSet *s = new (std::nothrow) DIOSet;
  if (!s) return openFailure(DIO_ERR_NOMEM, "no memory for the set", err, errSize);
  s->nIn = static_cast<int32_t>(m.nIn);
  s->nOut = static_cast<int32_t>(m.nOut);
  s->records = m.records;
  for (int j = 0; j < 3; ++j) s->lists[j] = m.lists[j];
  s->shards.resize(m.shards.size());
  int64_t first = 0;
  for (size_t k = 0; k < m.shards.size(); ++k) {
    DIOShard &sh = s->shards[k];
    sh.entry = m.shards[k];
    sh.file = dir.empty() ? sh.entry.path : dtio_set::joinPath(dir, sh.entry.path);
    // Global IDs run on from shard to shard: shards of 100, 0 and 50 records start at 0, 100 and
    // 100. An empty shard thus shares its firstId with the next one.
    sh.firstId = first;
    first += sh.entry.records;
  }
  dtio_set::copyMessage("", err, errSize);
  *set = s;
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetClose(DIOSet *set) {
  if (!set) return DIO_OK;
  dtio_set::releaseShards(*set);
  delete set;
  return DIO_OK;
}

extern "C" DIOSET_API int32_t eDIOSetSetUp(DIOSet *set, int32_t mode, const uint32_t *selection,
                                           uint64_t memBudget) {
  if (!set) return DIO_ERR_ARG;
  // Earlier set-up state goes first, even when the arguments are then refused, so a failed call
  // leaves the set not set up.
  dtio_set::releaseShards(*set);
  set->error.clear();
  if (mode != DIOSET_FILE && mode != DIOSET_MEMORY && mode != DIOSET_PACKED)
    return dtio_set::failSet(*set, DIO_ERR_ARG, "set-up mode " + std::to_string(mode) + " is not 0, 1 or 2");
  // In the other two modes a selection passed by the caller is ignored.
  const uint32_t *sel = mode == DIOSET_PACKED ? selection : nullptr;
  uint64_t left = memBudget;
  std::vector<dtio_set::ShardView> views;
  views.reserve(set->shards.size());
  for (DIOShard &s : set->shards) {
    std::string why;
    // The file may have changed since the set was opened.
    int32_t rc = checkShard(s.entry, s.file, set->nIn, set->nOut, why);
    if (rc == DIO_OK) {
      s.h = mhDIOOpen(s.file.c_str());
      // If this yields null while the handle is open, s.h is still recorded, and releaseShards
      // closes it on the failure path below.
      s.dio = s.h ? static_cast<DIO *>(vpMH2Memt(nullptr, s.h)) : nullptr;
      if (!s.dio) {
        rc = DIO_ERR_OPEN;
        why = s.entry.path + ": cannot be opened";
      }
    }
    // The core sets up no shard with outputs and nothing in lists 0 and 1
    // (a shard of list 2 only): it is served by position, its lists found
    // here.
    bool byPosition =
        rc == DIO_OK && (s.entry.records == 0 || (set->nOut > 0 && s.entry.lists[0] + s.entry.lists[1] == 0));
    if (rc == DIO_OK && !byPosition) {
      s.inMemory = mode != DIOSET_FILE;
      uint64_t cost = 0;
      // A budget of 0 sets no limit. Otherwise shards claim it in manifest order, and one that
      // does not fit is served from its file while later ones may still load: with 100 bytes and
      // costs of 60, 50 and 30, the first and third are loaded.
      if (s.inMemory && memBudget != 0) {
        cost = memoryCost(s, set->nIn, set->nOut, sel);
        s.inMemory = cost <= left;
        if (s.inMemory) left -= cost;
      }
      rc = eDIOSetUp(s.h, s.inMemory ? 1 : 0, s.inMemory ? sel : nullptr,
                     static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&set->randWord)));
      // Nor one in which a slot is never set (a class it lacks) when the
      // set has other shards: the merged findings apply that rule to the
      // whole set.
      if (rc == DIO_ERR_ZEROFREQ && set->shards.size() > 1) {
        // The shard will not be loaded after all, so its share goes back to the budget for the
        // shards that follow. Without a budget cost is 0 and this changes nothing.
        if (s.inMemory) left += cost;
        byPosition = true;
        rc = DIO_OK;
      } else if (rc != DIO_OK) {
        why = s.entry.path + ": set-up failed: " + dtio_set::codeText(rc);
      }
    }
    if (byPosition) {
      rc = dtio_set::openOnly(s, sel, set->nIn, why);
      if (rc != DIO_OK) {
        dtio_set::releaseShards(*set);
        return dtio_set::failSet(*set, rc, why);
      }
      // A shard served by position still gets a view, which keeps view indexes equal to shard
      // indexes. nameShard relies on that when it turns an index in a merge message into a path.
      views.push_back({s.dio, s.firstId, s.entry.records});
      continue;
    }
    // A shard served from its file delivers the inputs the loaded ones keep.
    if (rc == DIO_OK && !s.inMemory && sel && selectsAny(sel, set->nIn)) {
      // Loaded shards received the selection through eDIOSetUp. A selection without a set bit is
      // not applied here, in line with memoryCost, which counts it as all inputs.
      rc = eDIOSetVarSel(s.h, sel);
      if (rc != DIO_OK) why = s.entry.path + ": selection: " + dtio_set::codeText(rc);
    }
    if (rc == DIO_OK) {
      const DIOHdr &h = s.dio->hdr;  // set-up read it again
      // checkShard read the header before the shard was opened, so the file could have changed in
      // between. The header now in use must match the manifest entry too.
      if (h.nRecs != s.entry.records || h.nSet[0] != s.entry.lists[0] || h.nSet[1] != s.entry.lists[1] ||
          h.nSet[2] != s.entry.lists[2] || h.nIn != set->nIn || h.nOut != set->nOut) {
        rc = DIO_ERR_READ;
        why = s.entry.path + ": changed during set-up";
      }
    }
    if (rc != DIO_OK) {
      // One bad shard releases those already set up as well, so no partly set-up set remains.
      dtio_set::releaseShards(*set);
      return dtio_set::failSet(*set, rc, why);
    }
    views.push_back({s.dio, s.firstId, s.entry.records});
  }
  std::string why;
  // Runs after the loop because the findings need the views of all shards together.
  int32_t rc = dtio_set::mergeFindings(views, set->findings, why);
  if (rc != DIO_OK) {
    dtio_set::releaseShards(*set);
    return dtio_set::failSet(*set, rc, "findings: " + nameShard(*set, why));
  }
  // Reached only when the shards and the merged findings are all in place.
  set->setUp = true;
  return DIO_OK;
}
