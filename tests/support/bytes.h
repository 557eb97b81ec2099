// Little-endian words and float bits for building and inspecting files.
#ifndef QORV_TESTS_BYTES_H
#define QORV_TESTS_BYTES_H

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace testbytes {

// Copying the bytes keeps the exact bit pattern without breaking the aliasing rules: 1.0f gives
// 0x3F800000.
inline uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float asFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Shifting fixes the byte order whatever the host's is: 0x44493031 is appended as 31 30 49 44.
inline void append(std::vector<uint8_t> &out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

inline std::vector<uint8_t> wordBytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) append(out, w);
  return out;
}

// Builds from the highest byte down. at() throws when the word runs past the end.
inline uint32_t wordAt(const std::vector<uint8_t> &b, size_t offset) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | b.at(offset + static_cast<size_t>(i));
  return w;
}

// offset counts bytes but n counts words.
inline std::vector<uint32_t> wordsOf(const std::vector<uint8_t> &b, size_t offset, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(wordAt(b, offset + 4 * i));
  return out;
}

}  // namespace testbytes

#endif  // QORV_TESTS_BYTES_H
