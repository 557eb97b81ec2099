// CRC-32C (Castagnoli): the whole-shard checksum of manifests.  The
// processor's crc32 instruction where it has one (x86-64 with SSE4.2: three
// streams of 8-byte steps, some 20 GB/s), otherwise eight table look-ups per
// 8 bytes (about 2 GB/s).
#include <cstring>

#include "dtio_set/set_internal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define QORV_CRC32C_X86 1
#endif

namespace dtio_set {

namespace {

constexpr uint32_t kReflected = 0x82F63B78u;  // 0x1EDC6F41 bit-reversed

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kReflected & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int j = 1; j < 8; ++j) t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF];
  }
};

uint32_t bySoftware(uint32_t c, const uint8_t *p, size_t n) {
  static const Tables tab;
  const auto &t = tab.t;
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;  // little-endian words: the library builds for little-endian systems only
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
  return c;
}

#if defined(QORV_CRC32C_X86)
// One crc32 instruction waits 3 cycles for the one before it: three streams
// over three neighbouring blocks of kStream bytes keep it busy every cycle,
// and their CRCs are joined by shifting a block's CRC over the kStream zero
// bytes of the next (a linear map of the 32 bits, four tables).
constexpr size_t kStream = 8192;

__attribute__((target("sse4.2"))) uint64_t oneStream(uint64_t c, const uint8_t *p, size_t n) {
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
  }
  return c;
}

struct Shift {
  uint32_t t[4][256];
  Shift() {
    static const uint8_t zeros[kStream] = {};
    for (int k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 256; ++b) t[k][b] = static_cast<uint32_t>(oneStream(b << (8 * k), zeros, kStream));
  }
  uint32_t over(uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

__attribute__((target("sse4.2"))) uint32_t byInstruction(uint32_t c, const uint8_t *p, size_t n) {
  uint64_t c64 = c;
  if (n >= 3 * kStream) {
    static const Shift shift;
    for (; n >= 3 * kStream; n -= 3 * kStream, p += 3 * kStream) {
      uint64_t a = c64, b = 0, d = 0;
      for (size_t i = 0; i < kStream; i += 8) {
        uint64_t wa, wb, wd;
        std::memcpy(&wa, p + i, 8);
        std::memcpy(&wb, p + kStream + i, 8);
        std::memcpy(&wd, p + 2 * kStream + i, 8);
        a = _mm_crc32_u64(a, wa);
        b = _mm_crc32_u64(b, wb);
        d = _mm_crc32_u64(d, wd);
      }
      c64 = shift.over(shift.over(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^ static_cast<uint32_t>(d);
    }
  }
  c64 = oneStream(c64, p, n & ~size_t{7});
  c = static_cast<uint32_t>(c64);
  for (p += n & ~size_t{7}, n &= 7; n > 0; --n, ++p) c = _mm_crc32_u8(c, *p);
  return c;
}

bool hasInstruction() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const uint8_t *bytes, size_t n) {
  uint32_t c = ~crc;
#if defined(QORV_CRC32C_X86)
  if (hasInstruction()) return ~byInstruction(c, bytes, n);
#endif
  return ~bySoftware(c, bytes, n);
}

uint32_t crc32cBySoftware(uint32_t crc, const uint8_t *bytes, size_t n) { return ~bySoftware(~crc, bytes, n); }

namespace {

// Combining: appending n zero bits to a CRC's register is a linear map over
// GF(2), a 32 x 32 matrix (one word per column) squared for each doubling.
uint32_t times(const uint32_t *mat, uint32_t vec) {
  uint32_t sum = 0;
  for (; vec != 0; vec >>= 1, ++mat)
    if (vec & 1u) sum ^= *mat;
  return sum;
}

void square(uint32_t *out, const uint32_t *mat) {
  for (int n = 0; n < 32; ++n) out[n] = times(mat, mat[n]);
}

}  // namespace

uint32_t crc32cCombine(uint32_t crcA, uint32_t crcB, int64_t lengthB) {
  if (lengthB <= 0) return crcA;
  uint32_t even[32], odd[32];
  odd[0] = 0x82f63b78u;  // the reflected polynomial: one zero bit
  uint32_t row = 1;
  for (int n = 1; n < 32; ++n, row <<= 1) odd[n] = row;
  square(even, odd);  // two zero bits
  square(odd, even);  // four
  uint64_t len = static_cast<uint64_t>(lengthB);
  // Each pass squares to the next power of two zero bytes (8 bits first).
  do {
    square(even, odd);
    if (len & 1u) crcA = times(even, crcA);
    len >>= 1;
    if (len == 0) break;
    square(odd, even);
    if (len & 1u) crcA = times(odd, crcA);
    len >>= 1;
  } while (len != 0);
  return crcA ^ crcB;
}

}  // namespace dtio_set
