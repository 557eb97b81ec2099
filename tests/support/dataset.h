// Building dataset files by hand, for the in-memory file double or for disk.
#ifndef QORV_TESTS_DATASET_H
#define QORV_TESTS_DATASET_H

#include <cstdint>
#include <memory>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"
#include "tests/support/bytes.h"

namespace testdata {

struct Rec {
  uint32_t flag;
  std::vector<uint32_t> inputs;  // nIn words
  std::vector<float> outputs;    // nOut floats
};

// The header a correct writer leaves for these records (dataOff 44).
inline DIOHdr headerFor(int32_t nIn, int32_t nOut, const std::vector<Rec> &recs, int32_t tag = 0) {
  DIOHdr h{};
  h.magic = DIO_HDR_MAGIC;
  h.tag = tag;
  h.nRecs = static_cast<int32_t>(recs.size());
  h.recWords = 1 + nIn + nOut;
  h.nIn = nIn;
  h.nOut = nOut;
  for (const Rec &r : recs)
    for (int k = 0; k < 3; ++k) h.nSet[k] += (r.flag >> k) & 1;
  h.nSet[3] = h.nSet[0] + h.nSet[1];
  h.dataOff = 44;
  return h;
}

inline std::vector<uint8_t> headerBytes(const DIOHdr &h) {
  std::vector<uint8_t> out;
  for (uint32_t w : {h.magic, static_cast<uint32_t>(h.tag), static_cast<uint32_t>(h.nRecs),
                     static_cast<uint32_t>(h.recWords), static_cast<uint32_t>(h.nIn),
                     static_cast<uint32_t>(h.nOut), static_cast<uint32_t>(h.nSet[0]),
                     static_cast<uint32_t>(h.nSet[1]), static_cast<uint32_t>(h.nSet[2]),
                     static_cast<uint32_t>(h.nSet[3]), static_cast<uint32_t>(h.dataOff)})
    testbytes::append(out, w);
  return out;
}

inline void appendRecord(std::vector<uint8_t> &out, const Rec &r) {
  testbytes::append(out, r.flag);
  for (uint32_t w : r.inputs) testbytes::append(out, w);
  for (float f : r.outputs) testbytes::append(out, testbytes::bits(f));
}

// A whole file: the given header (headerFor by default) and the records.
inline std::vector<uint8_t> fileWith(const DIOHdr &h, const std::vector<Rec> &recs) {
  std::vector<uint8_t> out = headerBytes(h);
  for (const Rec &r : recs) appendRecord(out, r);
  return out;
}

inline std::vector<uint8_t> fileFor(int32_t nIn, int32_t nOut, const std::vector<Rec> &recs) {
  return fileWith(headerFor(nIn, nOut, recs), recs);
}

// The example used across the suites: nIn 3, nOut 1, five records with flag
// words 0x1, 0x2, 0x1, 0x4, 0x1 (nSet 3, 1, 1, 4); record r has inputs
// 100r + 1, 100r + 2, 100r + 3 and the output given.
inline std::vector<Rec> fiveRecords(const std::vector<float> &outputs = {0, 1, 0, 1, 1}) {
  const uint32_t flags[5] = {0x1, 0x2, 0x1, 0x4, 0x1};
  std::vector<Rec> recs;
  for (uint32_t r = 0; r < 5; ++r)
    recs.push_back(Rec{flags[r], {100 * r + 1, 100 * r + 2, 100 * r + 3}, {outputs[r]}});
  return recs;
}

// A record as its words in the file.
inline std::vector<uint32_t> recordWords(const Rec &r) {
  std::vector<uint32_t> w{r.flag};
  w.insert(w.end(), r.inputs.begin(), r.inputs.end());
  for (float f : r.outputs) w.push_back(testbytes::bits(f));
  return w;
}

// A selection mask in a heap array of exactly its words, so that reading past
// it is an AddressSanitizer error.
inline std::unique_ptr<uint32_t[]> maskOf(const std::vector<uint32_t> &words) {
  std::unique_ptr<uint32_t[]> m(new uint32_t[words.size()]);
  for (size_t i = 0; i < words.size(); ++i) m[i] = words[i];
  return m;
}

inline DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

}  // namespace testdata

#endif  // QORV_TESTS_DATASET_H
