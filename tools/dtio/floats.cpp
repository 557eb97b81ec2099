#include "floats.h"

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

std::string formatFloat(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (floatBits(std::strtof(text, nullptr)) == floatBits(value)) break;
  }
  return text;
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
