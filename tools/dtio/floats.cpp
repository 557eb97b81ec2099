#include "floats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dtio_tool {

bool parseFloat(const std::string &text, float &out) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  size_t end = text.find_last_not_of(" \t") + 1;
  std::string trimmed = text.substr(begin, end - begin);
  // strtof would also take hexadecimal floats, "inf" and "nan"; a CSV value
  // is a decimal number.
  for (char c : trimmed)
    if (!(std::strchr("0123456789+-.eE", c))) return false;
  char *stop = nullptr;
  float v = std::strtof(trimmed.c_str(), &stop);
  if (stop == trimmed.c_str() || *stop != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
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

}  // namespace dtio_tool
