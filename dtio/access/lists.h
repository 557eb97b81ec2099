// The lists as set-up built them, and the drawing step shared by the cursor
// and retrieval functions.
#ifndef QORV_DTIO_LISTS_H
#define QORV_DTIO_LISTS_H

#include <cstdint>

#include "dtio/dtio.h"

namespace dtio {

inline int64_t bytesBetween(const void *from, const void *to) {
  return static_cast<const char *>(to) - static_cast<const char *>(from);
}

// Set-up carves lists 0, 1 and 2 back to back with the statistics arrays
// right after them, so a list's built length is the distance to the next
// array.  Entries from the start of list `first` to the end of list `last`:
// The distance is never negative, so it is divided as unsigned: a shift.
template <typename Entry>
int32_t entriesBetween(Entry *const *lists, const void *afterLast, int32_t first, int32_t last) {
  const void *end = last == 2 ? afterLast : static_cast<const void *>(lists[last + 1]);
  return static_cast<int32_t>(static_cast<uint64_t>(bytesBetween(lists[first], end)) / sizeof(Entry));
}

// Entries list k (0 to 3) may hand out: its header counter, bounded by what
// set-up built, since records written after set-up raise the counters but
// not the lists.  lists is recPtr or recOff, whichever the mode uses.
template <typename Entry>
int32_t listLengthOf(const DIO *dio, Entry *const *lists, int32_t k) {
  const int32_t first = k == 3 ? 0 : k, last = k == 3 ? 1 : k;
  const int32_t built = entriesBetween(lists, dio->outMean, first, last);
  return dio->hdr.nSet[k] < built ? dio->hdr.nSet[k] : built;
}

inline int32_t listLength(const DIO *dio, int32_t k) {
  return (dio->flags & DIO_INMEM) ? listLengthOf(dio, dio->recPtr, k) : listLengthOf(dio, dio->recOff, k);
}

// Whether record id is one that retrieval by ID may deliver: held in data
// (memory modes) or in the file (file mode).
bool recordAvailable(const DIO *dio, int32_t id);

// Record ID of entry p of list k.
int32_t entryToId(const DIO *dio, int32_t k, int32_t p);

// Cursor of list k back to 0; list 0 is reshuffled first when asked.
void rewindList(DIO *dio, int32_t k, bool shuffle);

// Steps 1 to 3 of a draw: *p receives the position of the entry to hand out
// and *length the list's length; the cursor is not advanced.
// 0, -1 (bad list), -130 (not set up), -136.
inline int32_t drawEntry(DIO *dio, int32_t k, bool wrap, int32_t *p, int32_t *length) {
  if (k < 0 || k > 3) return DIO_ERR_ARG;
  if (!(dio->flags & DIO_SETUP)) return DIO_ERR_NODATA;
  *length = listLength(dio, k);
  int32_t at = dio->cursor[k];
  if (static_cast<uint32_t>(at) >= static_cast<uint32_t>(*length)) {
    if (!wrap || *length == 0) return DIO_ERR_END;
    rewindList(dio, k, true);
    at = 0;
  }
  *p = at;
  return DIO_OK;
}

}  // namespace dtio

#endif  // QORV_DTIO_LISTS_H
