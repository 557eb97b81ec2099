// The set's last failure, kept as a message that names the shard.
#include <string>

#include "dtio_set/set_internal.h"

namespace dtio_set {

int32_t failSet(DIOSet &set, int32_t code, const std::string &msg) {
  set.error = msg;
  return code;
}

std::string codeText(int32_t code) {
  return std::string(vpDIOErrName(code)) + " (" + vpDIOErrText(code) + ")";
}

}  // namespace dtio_set

extern "C" DIOSET_API const char *vpDIOSetError(const DIOSet *set) {
  return set ? set->error.c_str() : "";
}
