#include "shared/floats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qorv_shared {

FloatParse parseFloat(std::string_view text, float &out) {
  const char *p = text.data(), *end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  while (end > p && (end[-1] == ' ' || end[-1] == '\t')) --end;
  if (p == end) return FloatParse::kEmpty;
  const char *number = p;
  if (*p == '+') number = ++p;  // from_chars takes no plus sign
  else if (*p == '-') ++p;
  // from_chars would also take "inf" and "nan"; a CSV value is a decimal
  // number, so a digit or a point must follow the sign.
  if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return FloatParse::kNotNumber;
  float v = 0.0f;
  std::from_chars_result r = std::from_chars(number, end, v, std::chars_format::general);
  if (r.ptr != end) return FloatParse::kNotNumber;
  if (r.ec == std::errc::result_out_of_range) {
    // Past either end of the range: strtof rounds an underflow to the
    // nearest subnormal or 0 and gives infinity for an overflow.
    std::string copy(number, end);
    v = std::strtof(copy.c_str(), nullptr);
    if (std::isinf(v)) return FloatParse::kOutOfRange;
  } else if (r.ec != std::errc()) {
    return FloatParse::kNotNumber;
  }
  out = v;
  return FloatParse::kOk;
}

char *writeFloat(char *at, float value) {
  // to_chars would spell these "nan", "-nan" and "inf" depending on the sign
  // bit and the platform; one spelling each.
  if (std::isnan(value)) return std::copy_n("nan", 3, at);
  if (std::isinf(value)) return value < 0 ? std::copy_n("-inf", 4, at) : std::copy_n("inf", 3, at);
  return std::to_chars(at, at + kFloatTextMax, value).ptr;
}

std::string formatFloat(float value) {
  char text[kFloatTextMax];
  return std::string(text, writeFloat(text, value));
}

uint32_t floatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float bitsFloat(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace qorv_shared
