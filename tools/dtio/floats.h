// Text to float32 and back, exactly: parsing accepts a whole field and only
// finite values; formatting gives the shortest "%.Ng" (N <= 9) that reads
// back to the same bits.
#ifndef DTIO_TOOL_FLOATS_H
#define DTIO_TOOL_FLOATS_H

#include <cstdint>
#include <string>

namespace dtio_tool {

// False when text is empty, has anything besides the number (surrounding
// blanks aside), or is not a finite float32.
bool parseFloat(const std::string &text, float &out);

std::string formatFloat(float value);

uint32_t floatBits(float value);
float bitsFloat(uint32_t bits);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_FLOATS_H
