// Helpers shared by the library's sources.  Not installed, not exported.
#ifndef QORV_DTIO_INTERNAL_H
#define QORV_DTIO_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "host/qorv_mem.h"
#include "host/qorv_parm.h"
#include "host/qorv_rand.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "dataset files are little-endian; this build assumes a little-endian host"
#endif

namespace dtio {

constexpr int32_t kHdrBytes = static_cast<int32_t>(sizeof(DIOHdr));
constexpr int64_t kMaxFilePos = INT32_MAX;  // positions are signed 32-bit
constexpr uint32_t kOpenFlags = DIO_READ | DIO_WRITE;

// The object a handle names, or null.
inline DIO *objectOf(MH h) {
  void *block = nullptr;
  return static_cast<DIO *>(vpMH2Memt(&block, h));
}

// Output slots of the statistics and the class table: a single output gets a
// second slot for its complement.
inline int32_t numClassSlots(int32_t nOut) { return nOut == 1 ? 2 : nOut; }

// Words of an input-selection mask covering nIn inputs (0 for none).
inline int32_t selectionWords(int32_t nIn) { return nIn <= 0 ? 0 : ((nIn - 1) >> 5) + 1; }

// Bits of mask word w that name inputs below n.
inline uint32_t inputBitsOfWord(int32_t w, int32_t n) {
  int32_t left = n - 32 * w;
  return left >= 32 ? 0xFFFFFFFFu : (left <= 0 ? 0u : (1u << left) - 1u);
}

inline int lowestBit(uint32_t bits) { return __builtin_ctz(bits); }

// Copies the inputs that mask selects among the first n, in ascending order,
// to `to`; returns the word after the last one copied.  `to` may be `inputs`
// itself: every value moves to the same or an earlier word.
inline uint32_t *gatherSelected(const uint32_t *mask, int32_t n, const uint32_t *inputs,
                                uint32_t *to) {
  for (int32_t w = 0; w < selectionWords(n); ++w) {
    for (uint32_t bits = mask[w] & inputBitsOfWord(w, n); bits; bits &= bits - 1)
      *to++ = inputs[32 * w + lowestBit(bits)];
  }
  return to;
}

// Counter arithmetic that wraps instead of overflowing on corrupt counts.
inline int32_t addWrapped(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Byte position of record `index`, or -1 when it is not a signed 32-bit
// position.  The header may come from a hostile file, so the product is
// bounded before it is formed: no index or shape can overflow it.
inline int64_t recordPosition(const DIOHdr &hdr, int64_t index) {
  if (index < 0 || hdr.recWords < 0 || hdr.dataOff < 0) return -1;
  const int64_t recordBytes = static_cast<int64_t>(hdr.recWords) * 4;  // below 2^33
  if (recordBytes != 0 && index > (kMaxFilePos - hdr.dataOff) / recordBytes) return -1;
  return hdr.dataOff + index * recordBytes;
}

}  // namespace dtio

#endif  // QORV_DTIO_INTERNAL_H
