// Text to float32 and back, exactly: parsing accepts a whole field and only
// finite values; formatting gives the shortest text that reads back to the
// same bits (10, 1000, 0.1, 123456.79), in scientific form where that is
// shorter (1e+05, 2.5e-07), fixed on a tie.
#ifndef QORV_SHARED_FLOATS_H
#define QORV_SHARED_FLOATS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace qorv_shared {

enum class FloatParse { kOk, kEmpty, kNotNumber, kOutOfRange };

// A decimal number (surrounding blanks aside) rounded to the nearest float32,
// as any decimal is: a value too small for float32 becomes a subnormal or 0,
// one whose rounding passes the largest float32 is kOutOfRange.  Anything
// else in text (hexadecimal, inf, nan, a NUL, a second number) is
// kNotNumber; blanks only are kEmpty.
FloatParse parseFloat(std::string_view text, float &out);

std::string formatFloat(float value);

// The longest text formatFloat gives ("-1.17549435e-38" is 15 characters).
constexpr int kFloatTextMax = 16;
// formatFloat into at, which has room for kFloatTextMax characters; returns
// the end of the text (not terminated).
char *writeFloat(char *at, float value);

uint32_t floatBits(float value);
float bitsFloat(uint32_t bits);

}  // namespace qorv_shared

#endif  // QORV_SHARED_FLOATS_H
