/*
 * Compares each step's name with DTIO_FAULT in a test build, where one static flag lets a single
 * failure through per process.
 */
#include "faults.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dtio_tool {

bool faultAt(const char *step, int error) {
#if defined(DTIO_TOOL_FAULTS)
  static bool fired = false;
  const char *wanted = std::getenv("DTIO_FAULT");
  if (!fired && wanted != nullptr && std::strcmp(wanted, step) == 0) {
    fired = true;
    errno = error;
    return true;
  }
#else
  (void)step;
  (void)error;
#endif
  return false;
}

}  // namespace dtio_tool
