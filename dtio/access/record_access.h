// Locating a record for retrieval and class lookup: inside data in memory
// modes, or read from the file into scratch.
#ifndef QORV_DTIO_RECORD_ACCESS_H
#define QORV_DTIO_RECORD_ACCESS_H

#include <cstdint>

#include "dtio/dtio.h"
#include "host/qorv_file.h"

namespace dtio {

// Read the record whose first input lies at file position pos into scratch
// (everything after the flag word).  The descriptor moves, so filePos is
// reset.  0, or -131 when the read fails or comes up short: a partial record
// must not pass for this record.
// Inline: it is most of a file-mode draw.
inline int32_t readHeldRecord(DIO *dio, int64_t pos) {
  dio->filePos = 0;
  // Read from where a failed seek left the descriptor, another record would
  // pass for this one.
  if (lXDIOSeek(dio->fd, static_cast<int32_t>(pos), XDIO_SEEK_SET) < 0) return DIO_ERR_READ;
  const int32_t want = (dio->hdr.recWords - 1) * 4;
  return nXDIORead(dio->fd, dio->scratch, want) == want ? DIO_OK : DIO_ERR_READ;
}

// *start receives the first input of record id as held.  0, -1 for an ID
// outside the records set-up can deliver, -131.
int32_t locateRecord(DIO *dio, int32_t id, uint32_t **start);

}  // namespace dtio

#endif  // QORV_DTIO_RECORD_ACCESS_H
