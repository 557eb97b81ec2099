// Locating a record for retrieval and class lookup: inside data in memory
// modes, or read from the file into scratch.
#ifndef QORV_DTIO_RECORD_ACCESS_H
#define QORV_DTIO_RECORD_ACCESS_H

#include <cstdint>

#include "dtio/dtio.h"

namespace dtio {

// Read the record whose first input lies at file position pos into scratch
// (everything after the flag word).  The descriptor moves, so filePos is
// reset.  0, or -131 when the read fails or comes up short: a partial record
// must not pass for this record.
int32_t readHeldRecord(DIO *dio, int64_t pos);

// *start receives the first input of record id as held.  0, -1 for an ID
// outside the records set-up can deliver, -131.
int32_t locateRecord(DIO *dio, int32_t id, uint32_t **start);

}  // namespace dtio

#endif  // QORV_DTIO_RECORD_ACCESS_H
