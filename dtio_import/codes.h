// The library's status codes as words, for messages of the tool and of
// whatever else runs its commands.
#ifndef DTIO_IMPORT_CODES_H
#define DTIO_IMPORT_CODES_H

#include <cstdint>
#include <string>

namespace dtio_tool {

// The library's code as "-131 read failed or came up short".
std::string codeText(int32_t code);

}  // namespace dtio_tool

#endif  // DTIO_IMPORT_CODES_H
