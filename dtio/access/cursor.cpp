// List cursors: rewinding (with the reshuffle of list 0) and drawing IDs.
#include "dtio/access/lists.h"
#include "dtio/internal.h"

using namespace dtio;

extern "C" {

int32_t eDIORewind(DIO *dio, int32_t list, int32_t shuffle) {
  if (list < 0 || list > 3) return DIO_ERR_ARG;
  if (!(dio->flags & DIO_SETUP)) return DIO_ERR_NODATA;
  rewindList(dio, list, shuffle != 0);
  return DIO_OK;
}

int32_t eDIONxtDataID(DIO *dio, int32_t list, int32_t wrap, int32_t *id) {
  int32_t p, length;
  int32_t rc = drawEntry(dio, list, wrap != 0, &p, &length);
  int32_t value = 0;
  // The cursor moves only after a successful draw. A failed one stores ID 0, which is also a valid
  // ID, so callers must check the return code.
  if (rc == DIO_OK) {
    value = entryToId(dio, list, p);
    ++dio->cursor[list];
  }
  if (id != nullptr) *id = value;
  return rc;
}

int32_t eDIODataChunk(DIO *dio, int32_t list, int32_t count, int32_t *ids) {
  if (count <= 0) return DIO_OK;
  if (ids == nullptr) return DIO_ERR_ARG;
  // Draws wrap, so a chunk may span passes: with 5 entries and the cursor at 3, a count of 4 takes
  // positions 3, 4, 0, 1, list 0 being reshuffled before the third.
  for (int32_t i = 0; i < count; ++i) {
    int32_t p, length;
    int32_t rc = drawEntry(dio, list, true, &p, &length);
    if (rc != DIO_OK) {  // only the first draw can fail
      ids[i] = 0;
      return rc;
    }
    ids[i] = entryToId(dio, list, p);
    ++dio->cursor[list];
  }
  return DIO_OK;
}

}  // extern "C"
