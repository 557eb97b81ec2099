// Retrieval of records by list or by ID, and the retrieval input selection.
#include <cstring>

#include "dtio/access/lists.h"
#include "dtio/access/record_access.h"
#include "dtio/internal.h"

using namespace dtio;

namespace {

constexpr int32_t kPrefetchAhead = 32;

void clearOutputs(void **inputs, float **outputs) {
  if (inputs != nullptr) *inputs = nullptr;
  if (outputs != nullptr) *outputs = nullptr;
}

// Hand out the record whose first input is at s.  With a selection the chosen
// inputs are gathered at the start of scratch; in file mode s is scratch
// itself, and the gathering runs in place.  Inlined: it is most of the
// in-memory draw.
inline __attribute__((always_inline)) void deliver(DIO *dio, uint32_t *s, void **inputs,
                                                   float **outputs) {
  if (outputs != nullptr) *outputs = reinterpret_cast<float *>(s + dio->nInUsed);
  if (inputs == nullptr) return;
  if (dio->selActive == nullptr) {
    *inputs = s;
    return;
  }
  gatherSelected(dio->selActive, dio->nInUsed, s, dio->scratch);
  *inputs = dio->scratch;
}

// The caller draws one record per call, so without help each record's cache
// miss waits for the previous one; fetch a record a few draws ahead.  Forced
// inline: a separate function holding only prefetches counts to the compiler
// as free of effects, and its calls are dropped before inlining.
inline __attribute__((always_inline)) void prefetchAhead(const DIO *dio, int32_t list, int32_t p,
                                                         int32_t length) {
  if (p + kPrefetchAhead < length) {
    const uint32_t *next = dio->recPtr[list][p + kPrefetchAhead];
    __builtin_prefetch(next);
    __builtin_prefetch(next + dio->nInUsed);
  }
}

// Every draw eDIOGetNxtData does not answer itself: file mode, a selection,
// a used-up list (with its rewind), and the refusals.
__attribute__((noinline)) int32_t drawAndDeliver(DIO *dio, int32_t list, int32_t wrap,
                                                 void **inputs, float **outputs) {
  int32_t p, length;
  int32_t rc = drawEntry(dio, list, wrap != 0, &p, &length);
  if (rc != DIO_OK) {
    clearOutputs(inputs, outputs);
    return rc;
  }
  uint32_t *start;
  if (dio->flags & DIO_INMEM) {
    start = dio->recPtr[list][p];
    prefetchAhead(dio, list, p, length);
  } else if (readHeldRecord(dio, dio->recOff[list][p]) == DIO_OK) {
    start = dio->scratch;
  } else {
    clearOutputs(inputs, outputs);
    return DIO_ERR_READ;  // the cursor stays; a rewind made by the draw remains
  }
  deliver(dio, start, inputs, outputs);
  ++dio->cursor[list];
  return DIO_OK;
}

// The common file-mode draw (every input, the list not used up): the
// record's seek and read and the two pointers into scratch, with nothing
// else between one draw's read and the next.  Kept short because each
// draw's first touch of the record usually waits for memory: the less runs
// between two draws, the more of the next one the processor can start
// while the last one's bytes are still on their way.
__attribute__((noinline)) int32_t drawFromFile(DIO *dio, int32_t list, int32_t wrap, void **inputs,
                                               float **outputs) {
  const int32_t at = dio->cursor[list];
  if (static_cast<uint32_t>(at) >= static_cast<uint32_t>(listLengthOf(dio, dio->recOff, list)))
    return drawAndDeliver(dio, list, wrap, inputs, outputs);
  if (readHeldRecord(dio, dio->recOff[list][at]) != DIO_OK) {
    clearOutputs(inputs, outputs);
    return DIO_ERR_READ;
  }
  uint32_t *start = dio->scratch;
  if (outputs != nullptr) *outputs = reinterpret_cast<float *>(start + dio->nInUsed);
  if (inputs != nullptr) *inputs = start;
  dio->cursor[list] = at + 1;
  return DIO_OK;
}

}  // namespace

extern "C" {

int32_t eDIOGetNxtData(DIO *dio, int32_t list, int32_t wrap, void **inputs, float **outputs) {
  // The common draw (in memory, every input, the list not used up) is
  // answered here with no call and no saved register, the common file-mode
  // draw by its own short path; everything else, including each refusal,
  // goes the general way.
  constexpr uint32_t kServedFromMemory = DIO_SETUP | DIO_INMEM;
  if (static_cast<uint32_t>(list) > 3 || dio->selActive != nullptr)
    return drawAndDeliver(dio, list, wrap, inputs, outputs);
  const uint32_t served = dio->flags & kServedFromMemory;
  if (served == DIO_SETUP) return drawFromFile(dio, list, wrap, inputs, outputs);
  if (served == kServedFromMemory) {
    const int32_t length = listLengthOf(dio, dio->recPtr, list);
    const int32_t at = dio->cursor[list];
    if (static_cast<uint32_t>(at) < static_cast<uint32_t>(length)) {
      // One pointer to the entry serves the draw and the look-ahead, and
      // nInUsed is read once: the fewer values live, the fewer registers
      // the call saves.
      uint32_t *const *entry = dio->recPtr[list] + at;
      uint32_t *start = entry[0];
      const int32_t used = dio->nInUsed;
      if (at + kPrefetchAhead < length) {
        const uint32_t *next = entry[kPrefetchAhead];
        __builtin_prefetch(next);
        __builtin_prefetch(next + used);
      }
      if (outputs != nullptr) *outputs = reinterpret_cast<float *>(start + used);
      if (inputs != nullptr) *inputs = start;
      dio->cursor[list] = at + 1;
      return DIO_OK;
    }
  }
  return drawAndDeliver(dio, list, wrap, inputs, outputs);
}

int32_t eDIODataByID(DIO *dio, int32_t id, void **inputs, float **outputs) {
  if (!(dio->flags & DIO_SETUP)) {
    clearOutputs(inputs, outputs);
    return DIO_ERR_NODATA;
  }
  uint32_t *start;
  int32_t rc = locateRecord(dio, id, &start);
  if (rc != DIO_OK) {
    clearOutputs(inputs, outputs);
    return rc;
  }
  deliver(dio, start, inputs, outputs);
  return DIO_OK;
}

int32_t eDIOSetVarSel(MH h, const uint32_t *mask) {
  DIO *dio = objectOf(h);
  if (dio == nullptr) return DIO_ERR_HANDLE;
  if (mask == nullptr) {
    dio->selActive = nullptr;
    return DIO_OK;
  }
  if (!(dio->flags & DIO_SETUP)) return DIO_ERR_NODATA;  // no selStore to write to
  const int32_t nIn = dio->hdr.nIn;
  for (int32_t w = 0; w < dio->selWords; ++w) dio->selStore[w] = mask[w] & inputBitsOfWord(w, nIn);
  dio->selActive = dio->selStore;
  return DIO_OK;
}

}  // extern "C"
