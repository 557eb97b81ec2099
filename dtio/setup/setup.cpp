// Set-up: one pass over the records that loads them (memory mode, packed) or
// notes their positions (file mode), files them into the lists and feeds the
// output statistics.  All state lives in one block owned by the object.
#include <cstring>

#include "dtio/internal.h"
#include "dtio/setup/classtab.h"
#include "dtio/setup/stats.h"

using namespace dtio;

namespace {

enum class Mode { File, Memory, Packed };

constexpr int32_t kPassAhead = 8;  // records between a prefetch and its use

// A file is untrusted: before anything is sized from its header, the header
// must describe records that a dataset file can hold.
bool headerConsistent(const DIOHdr &h) {
  if (h.nRecs < 0 || h.nIn < 0 || h.nOut < 0 || h.dataOff < 0) return false;
  for (int k = 0; k < 4; ++k)
    if (h.nSet[k] < 0) return false;
  if (static_cast<int64_t>(h.recWords) != 1 + static_cast<int64_t>(h.nIn) + h.nOut) return false;
  for (int k = 0; k < 3; ++k)
    if (h.nSet[k] > h.nRecs) return false;
  if (static_cast<int64_t>(h.nSet[3]) != static_cast<int64_t>(h.nSet[0]) + h.nSet[1]) return false;
  return recordPosition(h, h.nRecs) >= 0;
}

int32_t countSelected(const uint32_t *selection, int32_t nIn) {
  int32_t n = 0;
  for (int32_t w = 0; w < selectionWords(nIn); ++w)
    n += __builtin_popcount(selection[w] & inputBitsOfWord(w, nIn));
  return n;
}

// The selected inputs' positions, listed once per set-up (up to kMax of
// them), so that each record's packed copy is a run of independent loads and
// stores instead of a walk over the mask bits, which chains every input to
// the one before.
class SelectedInputs {
 public:
  static constexpr int32_t kMax = 1024;
  SelectedInputs(const uint32_t *mask, int32_t nIn, int32_t selected)
      : mask_(mask), nIn_(nIn), n_(selected <= kMax ? selected : -1) {
    if (n_ < 0) return;
    int32_t k = 0;
    for (int32_t w = 0; w < selectionWords(nIn); ++w)
      for (uint32_t bits = mask[w] & inputBitsOfWord(w, nIn); bits; bits &= bits - 1)
        at_[k++] = 32 * w + lowestBit(bits);
  }
  // As gatherSelected(mask, nIn, inputs, to).
  uint32_t *copy(const uint32_t *inputs, uint32_t *to) const {
    if (n_ < 0) return gatherSelected(mask_, nIn_, inputs, to);
    int32_t k = 0;
    for (; k + 4 <= n_; k += 4) {
      const uint32_t a = inputs[at_[k]], b = inputs[at_[k + 1]], c = inputs[at_[k + 2]],
                     d = inputs[at_[k + 3]];
      to[k] = a;
      to[k + 1] = b;
      to[k + 2] = c;
      to[k + 3] = d;
    }
    for (; k < n_; ++k) to[k] = inputs[at_[k]];
    return to + n_;
  }

 private:
  const uint32_t *mask_;
  int32_t nIn_, n_;  // n_: the listed count, -1 when there are too many to list
  int32_t at_[kMax];
};

// Word offsets of the arrays carved from the block, in their fixed order.
struct Layout {
  Mode mode;
  int32_t selected;  // inputs kept when packed
  int32_t stored;    // words per record in data (memory modes)
  int32_t nCls;
  uint64_t data, held;  // the data area: first word and length (memory modes)
  uint64_t list[3], mean, sel, words;
};

Layout planLayout(const DIOHdr &h, int32_t inMemory, const uint32_t *selection) {
  Layout l{};
  l.selected = (inMemory && selection != nullptr && h.nIn > 0) ? countSelected(selection, h.nIn) : 0;
  l.mode = !inMemory ? Mode::File : (l.selected > 0 ? Mode::Packed : Mode::Memory);
  l.stored = l.mode == Mode::Packed ? l.selected + h.nOut : h.recWords;
  l.nCls = numClassSlots(h.nOut);
  const bool inMem = l.mode != Mode::File;
  const uint64_t entryWords = inMem ? 2 : 1;  // addresses, or 32-bit positions
  uint64_t at = static_cast<uint64_t>(h.recWords);  // scratch
  if (inMem) {
    // The 64-bit list entries start on an 8-byte boundary: a 4-byte gap goes
    // right before list 0 when needed (never when the lists are empty).  With
    // one-word records it goes before data instead, so that the number of
    // records held stays readable from the layout (a trailing gap would look
    // like one more record).
    const uint64_t held = static_cast<uint64_t>(l.stored) * static_cast<uint64_t>(h.nRecs);
    const uint64_t entries = static_cast<uint64_t>(h.nSet[0]) + h.nSet[1] + h.nSet[2];
    const uint64_t gap = entries == 0 ? 0 : (at + held) & 1;
    if (l.stored == 1) at += gap;
    l.data = at;
    l.held = held;
    at += held;
    if (l.stored != 1) at += gap;
  }
  for (int k = 0; k < 3; ++k) {
    l.list[k] = at;
    at += entryWords * static_cast<uint64_t>(h.nSet[k]);
  }
  l.mean = at;
  at += 5 * static_cast<uint64_t>(l.nCls);
  l.sel = at;
  l.words = at + static_cast<uint64_t>(selectionWords(h.nIn));
  return l;
}

// Clears the block but for the words nothing reads before set-up has written
// them: the data area, which the load overwrites in full, and, when there is
// no record, the scratch record, which then is never read at all.  So a
// header that asks for huge records commits no memory for them, and memory
// mode saves a pass over its data.
void clearBlock(void *block, const Layout &l, const DIOHdr &h) {
  auto *w = static_cast<uint32_t *>(block);
  const uint64_t from = h.nRecs == 0 ? static_cast<uint64_t>(h.recWords) : 0;
  const uint64_t dataEnd = l.data + l.held;
  if (l.mode == Mode::File || l.held == 0) {
    std::memset(w + from, 0, static_cast<size_t>(l.words - from) * 4);
    return;
  }
  std::memset(w + from, 0, static_cast<size_t>(l.data - from) * 4);
  std::memset(w + dataEnd, 0, static_cast<size_t>(l.words - dataEnd) * 4);
}

void carve(DIO *dio, void *block, const Layout &l) {
  auto *w = static_cast<uint32_t *>(block);
  dio->block = block;
  dio->scratch = w;
  if (l.mode == Mode::File) {
    for (int k = 0; k < 3; ++k) dio->recOff[k] = reinterpret_cast<int32_t *>(w + l.list[k]);
    dio->recOff[3] = dio->recOff[0];
  } else {
    dio->data = w + l.data;
    for (int k = 0; k < 3; ++k) dio->recPtr[k] = reinterpret_cast<uint32_t **>(w + l.list[k]);
    dio->recPtr[3] = dio->recPtr[0];
  }
  float *f = reinterpret_cast<float *>(w + l.mean);
  const size_t n = static_cast<size_t>(l.nCls);
  dio->outMean = f;
  dio->outWeight = f + n;
  dio->outAux = f + 2 * n;
  dio->outMin = f + 3 * n;
  dio->outMax = f + 4 * n;
  dio->selStore = w + l.sel;
  dio->selActive = nullptr;
}

// Files one record's entry into the lists its flag word names.  A flag word
// that would overflow a list means the counters lie about the records.
template <typename Entry>
class ListFiler {
 public:
  ListFiler(Entry *const lists[3], const int32_t *lengths) {
    for (int k = 0; k < 3; ++k) {
      next_[k] = lists[k];
      left_[k] = lengths[k];
    }
  }
  // Without branches on the flag bits, which follow the records' order and
  // so defeat prediction: every list's next slot (or, once the list is full,
  // a spare) receives the entry, and only the lists named move on.
  bool file(uint32_t flag, Entry entry) {
    bool fits = true;
    for (int k = 0; k < 3; ++k) {
      const int32_t named = static_cast<int32_t>((flag >> k) & 1u);
      fits &= !(named & (left_[k] == 0));
      Entry *slot = left_[k] != 0 ? next_[k] : &spare_;
      *slot = entry;
      next_[k] += named & (left_[k] != 0);
      left_[k] -= named & (left_[k] != 0);
    }
    return fits;
  }
  bool complete() const { return left_[0] == 0 && left_[1] == 0 && left_[2] == 0; }

 private:
  Entry *next_[3];
  int32_t left_[3];
  Entry spare_;
};

struct Pass {
  DIO *dio;
  const Layout &layout;
  const uint32_t *selection;
  StatsPass stats;
  bool wantStats;

  // The loops below keep what every record needs in locals (the header's
  // shape, the statistics state): the stores into the block could otherwise
  // alias them, and they would be read again for each record.
  static void feed(StatsPass *s, bool want, uint32_t flag, const uint32_t *outputs) {
    if (want && (flag & (DIO_REC_SET0 | DIO_REC_SET1)))
      statsRecord(s, reinterpret_cast<const float *>(outputs));
  }

  int32_t inMemory() {
    const DIOHdr &h = dio->hdr;
    const int32_t nRecs = h.nRecs, recWords = h.recWords, nIn = h.nIn;
    const bool want = wantStats;
    StatsPass s = stats;
    ListFiler<uint32_t *> filer(dio->recPtr, h.nSet);
    uint32_t *rec = dio->data;
    const size_t ahead = static_cast<size_t>(kPassAhead) * static_cast<size_t>(recWords);
    for (int32_t r = 0; r < nRecs; ++r, rec += recWords) {
      // The per-record work is long enough that few records' cache misses
      // overlap on their own: ask for a record's flag word and outputs early.
      if (r + kPassAhead < nRecs) {
        __builtin_prefetch(rec + ahead);
        __builtin_prefetch(rec + ahead + 1 + nIn);
      }
      if (!filer.file(rec[0], rec + 1)) return DIO_ERR_READ;
      feed(&s, want, rec[0], rec + 1 + nIn);
    }
    stats = s;
    return filer.complete() ? DIO_OK : DIO_ERR_READ;
  }

  int32_t packed() {
    const DIOHdr &h = dio->hdr;
    const int32_t bytes = h.recWords * 4;
    const int32_t nRecs = h.nRecs, nIn = h.nIn, fd = dio->fd;
    const size_t outBytes = static_cast<size_t>(h.nOut) * 4;
    const bool want = wantStats;
    StatsPass s = stats;
    ListFiler<uint32_t *> filer(dio->recPtr, h.nSet);
    uint32_t *copy = dio->data;
    uint32_t *const rec = dio->scratch;
    const SelectedInputs chosen(selection, nIn, layout.selected);
    for (int32_t r = 0; r < nRecs; ++r, copy += layout.stored) {
      if (nXDIORead(fd, rec, bytes) != bytes) return DIO_ERR_READ;
      uint32_t *to = chosen.copy(rec + 1, copy);
      std::memcpy(to, rec + 1 + nIn, outBytes);
      if (!filer.file(rec[0], copy)) return DIO_ERR_READ;
      feed(&s, want, rec[0], rec + 1 + nIn);
    }
    stats = s;
    return filer.complete() ? DIO_OK : DIO_ERR_READ;
  }

  int32_t inFile() {
    const DIOHdr &h = dio->hdr;
    const int32_t bytes = h.recWords * 4;
    const int32_t nRecs = h.nRecs, nIn = h.nIn, fd = dio->fd;
    const bool want = wantStats;
    StatsPass s = stats;
    ListFiler<int32_t> filer(dio->recOff, h.nSet);
    uint32_t *const rec = dio->scratch;
    for (int32_t r = 0; r < nRecs; ++r) {
      int32_t pos = lXDIOSeek(fd, 0, XDIO_SEEK_CUR);
      if (pos < 0 || pos > kMaxFilePos - bytes) return DIO_ERR_READ;
      if (nXDIORead(fd, rec, bytes) != bytes) return DIO_ERR_READ;
      const uint32_t flag = rec[0];
      if (!filer.file(flag, pos + 4)) return DIO_ERR_READ;
      feed(&s, want, flag, rec + 1 + nIn);
    }
    stats = s;
    return filer.complete() ? DIO_OK : DIO_ERR_READ;
  }
};

int32_t build(DIO *dio, int32_t inMemory, const uint32_t *selection, uint64_t randState) {
  const DIOHdr &h = dio->hdr;
  if (!headerConsistent(h)) return DIO_ERR_READ;
  const Layout layout = planLayout(h, inMemory, selection);
  const uint64_t bytes = layout.words * 4;
  if (bytes > UINT32_MAX) return DIO_ERR_NOMEM;

  // Compare what the header promises with what the file holds before any
  // memory is committed: a hostile header must not cost more than it fills.
  // A file whose length cannot be told is not trusted either.
  const int32_t end = lXDIOSeek(dio->fd, 0, XDIO_SEEK_END);
  dio->filePos = 0;
  if (end < 0 || end < recordPosition(h, h.nRecs)) return DIO_ERR_READ;
  const bool wantStats = h.nOut > 0;
  if (wantStats && h.nSet[0] == 0 && h.nSet[1] == 0) return DIO_ERR_NODATA;

  dio->selWords = selectionWords(h.nIn);
  dio->randState = randState;
  void *block = vpMalloc(static_cast<uint32_t>(bytes));
  if (block == nullptr) return DIO_ERR_NOMEM;
  clearBlock(block, layout, h);
  carve(dio, block, layout);

  lXDIOSeek(dio->fd, h.dataOff, XDIO_SEEK_SET);
  dio->filePos = 0;
  if (layout.mode == Mode::Memory) {
    const int32_t all = static_cast<int32_t>(static_cast<int64_t>(h.recWords) * h.nRecs * 4);
    if (nXDIORead(dio->fd, dio->data, all) != all) return DIO_ERR_READ;
  }

  int32_t rc = eDIOClassTabCreate(&dio->classTabOwn);
  dio->classTab = dio->classTabOwn;
  if (rc != DIO_OK) return rc;
  Pass pass{dio, layout, selection, StatsPass{}, wantStats};
  PatternIndex classes;
  if (wantStats && (rc = statsStart(dio, &pass.stats, &classes)) != DIO_OK) return rc;

  switch (layout.mode) {
    case Mode::Memory: rc = pass.inMemory(); break;
    case Mode::Packed: rc = pass.packed(); break;
    case Mode::File: rc = pass.inFile(); break;
  }
  if (rc != DIO_OK) return rc;
  if (wantStats && (rc = statsFinish(dio, pass.stats)) != DIO_OK) return rc;

  dio->flags |= DIO_SETUP;
  if (layout.mode != Mode::File) dio->flags |= DIO_INMEM;
  if (layout.mode == Mode::Packed) dio->flags |= DIO_PACKED;
  dio->nInUsed = layout.mode == Mode::Packed ? layout.selected : h.nIn;
  dio->stride = layout.mode == Mode::File ? 0 : layout.stored;
  return DIO_OK;
}

}  // namespace

extern "C" int32_t eDIOSetUp(MH h, int32_t inMemory, const uint32_t *selection,
                             uint64_t randState) {
  DIO *dio = objectOf(h);
  if (dio == nullptr) return DIO_ERR_HANDLE;
  if (!(dio->flags & DIO_READ) || dio->fd < 0) return DIO_ERR_NOTOPEN;
  eDIOFree(h);
  int32_t rc = build(dio, inMemory, selection, randState);
  if (rc != DIO_OK) eDIOFree(h);  // the one undo path: releases all set-up state
  return rc;
}
