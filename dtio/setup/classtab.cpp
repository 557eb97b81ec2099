// The class table.  Two vectors are the same pattern by set-up's rule
// (shared/rules.h): within 1e-6 at the stored pattern's largest element
// and a squared distance below 1e-6.
#include "dtio/setup/classtab.h"

#include <cmath>
#include <cstring>

#include "dtio/internal.h"
#include "shared/rules.h"

namespace {

// Marks rows from nClasses up. nDIOClassTabFind stops at nClasses, so this filler is never
// compared with a vector there.
constexpr float kUnusedElement = -1e6f;
constexpr int32_t kArraysPerRow = 4;  // freq, weight, argMax, count

}  // namespace

extern "C" {

int32_t eDIOClassTabCreate(DIOClassTab **owner) {
  auto *tab = static_cast<DIOClassTab *>(vpMalloc(sizeof(DIOClassTab)));
  *owner = tab;
  if (tab == nullptr) return DIO_ERR_NOMEM;
  std::memset(tab, 0, sizeof *tab);
  tab->magic = DIO_CLASSTAB_MAGIC;
  return DIO_OK;
}

int32_t eDIOClassTabInit(DIOClassTab *tab, int32_t capacity, int32_t width) {
  if (tab == nullptr || capacity <= 0 || width <= 0) return DIO_ERR_ARG;
  if (tab->magic != DIO_CLASSTAB_MAGIC) return DIO_ERR_MAGIC;
  // Each row needs width + 4 four-byte words: capacity 10 and width 3 give 10 * 7 * 4 = 280 bytes.
  const uint64_t bytes =
      static_cast<uint64_t>(capacity) * (static_cast<uint64_t>(width) + kArraysPerRow) * 4;
  if (bytes > UINT32_MAX) {  // the memory service takes a 32-bit size
    tab->block = nullptr;
    return DIO_ERR_NOMEM;
  }
  tab->block = vpMalloc(static_cast<uint32_t>(bytes));
  if (tab->block == nullptr) return DIO_ERR_NOMEM;
  // Set only once the block exists: after a failed allocation a newly created table keeps capacity
  // 0, and nDIOClassTabFind returns -1 instead of following a null pattern.
  tab->capacity = capacity;
  tab->width = width;
  tab->nClasses = 0;
  tab->nTotal = 0;
  const size_t cells = static_cast<size_t>(capacity) * static_cast<size_t>(width);
  // One block holds all five arrays back to back. With capacity 10 and width 3, pattern starts at
  // word 0, freq at 30, weight at 40, argMax at 50 and count at 60, ending at word 70.
  tab->pattern = static_cast<float *>(tab->block);
  tab->freq = tab->pattern + cells;
  tab->weight = tab->freq + capacity;
  tab->argMax = reinterpret_cast<int32_t *>(tab->weight + capacity);
  tab->count = tab->argMax + capacity;
  const float share = 1.0f / static_cast<float>(capacity);
  for (int32_t i = 0; i < capacity; ++i) {
    tab->freq[i] = share;
    tab->weight[i] = 1.0f;
    tab->argMax[i] = -1;
    tab->count[i] = 0;
  }
  for (size_t c = 0; c < cells; ++c) tab->pattern[c] = kUnusedElement;
  return DIO_OK;
}

int32_t eDIOClassTabFree(DIOClassTab **owner) {
  DIOClassTab *tab = *owner;
  if (tab == nullptr) return DIO_OK;
  // Tested before block is followed or freed; on a mismatch *owner keeps its pointer.
  if (tab->magic != DIO_CLASSTAB_MAGIC) return DIO_ERR_MAGIC;
  if (tab->block != nullptr) {
    vFree(tab->block);
    tab->capacity = tab->nClasses = tab->width = tab->nTotal = 0;
    tab->block = nullptr;
    tab->pattern = tab->freq = tab->weight = nullptr;
    tab->argMax = tab->count = nullptr;
  }
  vFree(tab);
  *owner = nullptr;
  return DIO_OK;
}

int32_t nDIOClassTabFind(DIOClassTab *tab, const float *x, int add) {
  if (tab->capacity <= 0) return -1;  // never initialised: x is not read
  const int32_t width = tab->width;
  // Rows fill from the front and the first match wins, even over a closer one: at width 1, with
  // rows 0 and 1.5e-6, x = 0.8e-6 returns row 0.
  for (int32_t i = 0; i < tab->capacity; ++i) {
    float *row = tab->pattern + static_cast<size_t>(i) * width;
    if (i >= tab->nClasses) {
      if (!add) return -1;
      std::memcpy(row, x, static_cast<size_t>(width) * sizeof(float));
      // The candidate's largest element matters only for a new row.
      tab->argMax[i] = dtio::rules::largestElement(x, width);
      tab->count[i] = 1;
      ++tab->nClasses;
      // Moves together with a row's count, so nTotal stays the sum of all counts.
      ++tab->nTotal;
      return i;
    }
    if (!dtio::rules::samePattern(row, tab->argMax[i], x, width)) continue;
    if (add) {
      ++tab->count[i];
      ++tab->nTotal;
    }
    return i;
  }
  // Reached when the table is full and no row matches: even with add set, x is neither stored nor
  // counted.
  return -1;
}

}  // extern "C"
