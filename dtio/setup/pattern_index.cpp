// Why an exact hit gives the ordered scan's answer: the rows never change once
// added, and row i was added because no row before it matched its pattern p.
// Whether a row matches a vector depends only on the row and the vector, so
// a vector with p's bits matches none of the rows before i either; and it
// matches row i itself (a zero difference everywhere) when p is finite.  A
// NaN or an infinity gives a NaN difference, which matches nothing, so such
// rows are not indexed.  A vector equal to a row but not bit-identical to it
// (-0.0 against 0.0) or merely close to it misses the index and is scanned.
#include "dtio/setup/pattern_index.h"

namespace dtio {

void PatternIndex::insert(const float *rows, int32_t width, int32_t row, uint64_t hash, bool mark) {
  if (rows_ >= kMaxRows || row >= kMaxRows) return;
  constexpr uint32_t kExponentBits = 0x7F800000u;
  const float *p = rows + static_cast<size_t>(row) * static_cast<size_t>(width);
  for (int32_t k = 0; k < width; ++k)
    if ((bitsOf(p[k]) & kExponentBits) == kExponentBits) return;
  uint32_t s = static_cast<uint32_t>(hash) & (kSlots - 1);
  while (slot_[s] != 0) s = (s + 1) & (kSlots - 1);
  slot_[s] = row + 1;
  mark_[row] = mark ? 1 : 0;
  ++rows_;
}

}  // namespace dtio
