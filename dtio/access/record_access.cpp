/*
 * Finds a record's first input by ID, pointing into data in memory modes and otherwise into
 * scratch, which the next file read overwrites.
 */
#include "dtio/access/record_access.h"

#include "dtio/access/lists.h"
#include "dtio/internal.h"

namespace dtio {

int32_t locateRecord(DIO *dio, int32_t id, uint32_t **start) {
  if (!recordAvailable(dio, id)) return DIO_ERR_ARG;
  if (dio->flags & DIO_INMEM) {
    *start = dio->data + static_cast<size_t>(id) * static_cast<size_t>(dio->stride) +
             ((dio->flags & DIO_PACKED) ? 0 : 1);
    return DIO_OK;
  }
  const int64_t pos = recordPosition(dio->hdr, id);
  if (pos < 0) return DIO_ERR_ARG;
  // Skips the 4-byte flag word, which scratch leaves out.
  int32_t rc = readHeldRecord(dio, pos + 4);
  *start = dio->scratch;
  return rc;
}

}  // namespace dtio
