// An index of a class table's rows by their exact bits, kept by set-up for
// one pass, so that an output vector seen before costs one probe and one
// comparison however many classes were found, instead of a scan over them.
// On the rows alone (width floats each, in order of first appearance), so
// that the set library's merge, whose table is its own, indexes it too.
#ifndef QORV_DTIO_PATTERN_INDEX_H
#define QORV_DTIO_PATTERN_INDEX_H

#include <cstdint>
#include <cstring>

#include "dtio/dtio.h"
#include "dtio/setup/classtab.h"

namespace dtio {

class PatternIndex {
 public:
  // Slots of the open-addressing table (a power of two); it takes rows up to
  // half of them, and patterns past that are left to the scan.
  static constexpr int32_t kSlots = 1024;
  static constexpr int32_t kMaxRows = kSlots / 2;

  static uint64_t hashOf(const float *x, int32_t width) {
    // 32-bit adds and exclusive-ors the compiler can run four lanes at a time;
    // the position enters through a constant per element, and one multiply at
    // the end spreads the sum.  Collisions cost a comparison, never a result.
    // The constant advances by addition: a multiply per lane is a long
    // sequence without SSE4.1, and the pass hashes every record.
    uint32_t h = 0, salt = 0;
    for (int32_t k = 0; k < width; ++k, salt += 0x9E3779B9u) h += bitsOf(x[k]) ^ salt;
    const uint64_t m =
        (static_cast<uint64_t>(h) + static_cast<uint64_t>(width)) * 0xD6E8FEB86659FD93u;
    return m ^ (m >> 32);
  }

  // The indexed row of rows whose bits equal x's, or -1.
  int32_t find(const float *rows, int32_t width, const float *x, uint64_t hash) const {
    for (uint32_t s = static_cast<uint32_t>(hash) & (kSlots - 1);; s = (s + 1) & (kSlots - 1)) {
      const int32_t row = slot_[s] - 1;
      if (row < 0) return -1;
      if (sameBits(rows + static_cast<size_t>(row) * static_cast<size_t>(width), x, width)) return row;
    }
  }

  // Indexes row of rows (bits hashing to hash) with the caller's mark, when
  // every element is finite: only then does a bit-identical vector match
  // the row.
  void insert(const float *rows, int32_t width, int32_t row, uint64_t hash, bool mark);

  bool markOf(int32_t row) const { return mark_[row] != 0; }

 private:
  static uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  }
  static bool sameBits(const float *a, const float *b, int32_t width) {
    uint32_t diff = 0;
    for (int32_t k = 0; k < width; ++k) diff |= bitsOf(a[k]) ^ bitsOf(b[k]);
    return diff == 0;
  }

  int32_t slot_[kSlots];    // row + 1; 0 is an empty slot
  uint8_t mark_[kMaxRows];  // indexed by row: rows past kMaxRows are never indexed
  int32_t rows_;
};

// The results and the table changes of nDIOClassTabFind(tab, x, 1).  *mark
// receives markOf() for x: evaluated when x misses the index (and recorded
// with x's row when x is added), taken from the index on a hit, which is
// right for any mark that depends only on x's bits.  admit(), evaluated
// after markOf() on a miss, may refuse x: -1 then, the table unchanged (a
// refused vector matches no row; set-up refuses the vectors holding a NaN,
// which the table would store as rows of their own).  The index must have
// seen every row of the table added (a table that started empty, fed only
// here).  Inlined into the pass: it runs for every record.
template <typename MarkOf, typename Admit>
inline __attribute__((always_inline)) int32_t findOrAddClass(DIOClassTab *tab, PatternIndex *index,
                                                             const float *x, const MarkOf &markOf,
                                                             const Admit &admit, bool *mark) {
  if (tab->capacity <= 0) {  // never initialised: the table does not read x
    *mark = markOf();
    return -1;
  }
  const uint64_t hash = PatternIndex::hashOf(x, tab->width);
  int32_t row = index->find(tab->pattern, tab->width, x, hash);
  if (row >= 0) {
    ++tab->count[row];
    ++tab->nTotal;
    *mark = index->markOf(row);
    return row;
  }
  *mark = markOf();
  if (!admit()) return -1;
  const int32_t before = tab->nClasses;
  row = nDIOClassTabFind(tab, x, 1);
  if (row >= 0 && tab->nClasses > before) index->insert(tab->pattern, tab->width, row, hash, *mark);
  return row;
}

}  // namespace dtio

#endif  // QORV_DTIO_PATTERN_INDEX_H
