#include "dtio_import/codes.h"

#include "dtio/dtio.h"

namespace dtio_tool {

std::string codeText(int32_t code) { return std::to_string(code) + " " + vpDIOErrText(code); }

}  // namespace dtio_tool
