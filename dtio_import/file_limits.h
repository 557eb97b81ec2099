// The sizes of a dataset file that the tool's commands check against.
#ifndef DTIO_IMPORT_FILE_LIMITS_H
#define DTIO_IMPORT_FILE_LIMITS_H

#include <cstdint>

#include "dtio/dtio.h"

namespace dtio_tool {

constexpr int64_t kHeaderBytes = sizeof(DIOHdr);
constexpr int64_t kMaxFileBytes = INT32_MAX;  // positions are signed 32-bit

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_FILE_LIMITS_H
