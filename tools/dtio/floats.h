// Text to float32 and back, exactly: parsing accepts a whole field and only
// finite values; formatting gives the shortest text that reads back to the
// same bits (10, 1000, 0.1, 123456.79), in scientific form where that is
// shorter (1e+05, 2.5e-07), fixed on a tie.
#ifndef DTIO_TOOL_FLOATS_H
#define DTIO_TOOL_FLOATS_H

#include <cstdint>
#include <string>

namespace dtio_tool {

// False when text is empty, has anything besides the number (surrounding
// blanks aside), or is not a finite float32.
bool parseFloat(const std::string &text, float &out);

std::string formatFloat(float value);

// The longest text formatFloat gives ("-1.17549435e-38" is 15 characters).
constexpr int kFloatTextMax = 16;
// formatFloat into at, which has room for kFloatTextMax characters; returns
// the end of the text (not terminated).
char *writeFloat(char *at, float value);

uint32_t floatBits(float value);
float bitsFloat(uint32_t bits);

}  // namespace dtio_tool

#endif  // DTIO_TOOL_FLOATS_H
