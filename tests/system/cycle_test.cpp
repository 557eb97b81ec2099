// The whole cycle on real files with the shipped libraries: create, write,
// close, open, set up in each mode, draw, retrieve, classify, close.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

namespace {

using testbytes::asFloat;
using testbytes::bits;

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

// nIn 3, nOut 1; records 0 to 4 with flag words 0x1, 0x2, 0x1, 0x4, 0x1,
// inputs 10r + 1 .. 10r + 3 and outputs 0, 1, 0, 1, 1.
void writeExample(const std::string &path) {
  // The last argument 1 starts a new file. The overwrite test below passes 0 to write into the
  // existing one.
  MH h = mhDIONew(path.c_str(), 3, 1, 7, 1);
  ASSERT_NE(h, 0u);
  const uint32_t flags[5] = {0x1, 0x2, 0x1, 0x4, 0x1};
  const float outputs[5] = {0, 1, 0, 1, 1};
  for (uint32_t r = 0; r < 5; ++r) {
    uint32_t rec[5] = {flags[r], 10 * r + 1, 10 * r + 2, 10 * r + 3, bits(outputs[r])};
    // Position -1 appends, so record r lands at position r.
    ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override { writeExample(path); }
  // tmp must be declared before path, whose initializer uses it. It is also destroyed last,
  // removing the file with its directory.
  TempDir tmp;
  std::string path = tmp.path("cycle.dio");
};

TEST_F(CycleTest, FileHoldsTheHeaderAndRecords) {
  std::vector<uint8_t> f = TempDir::read(path);
  // A record is one flag word, three inputs and one output, 20 bytes, so the file is 44 + 100 =
  // 144 bytes.
  ASSERT_EQ(f.size(), 44u + 5 * 20);
  // After the magic and the tag 7 come 5 records of 5 words, 3 inputs and 1 output. The counts 3,
  // 1, 1 are the records with flag bit 0, 1 and 2, and 4 is the sum of the first two. The last
  // word, 44, is where the records start.
  EXPECT_EQ(testbytes::wordsOf(f, 0, 11),
            (std::vector<uint32_t>{0x44493031, 7, 5, 5, 3, 1, 3, 1, 1, 4, 44}));
}

TEST_F(CycleTest, EveryModeServesTheSameRecords) {
  MH h = mhDIOOpen(path.c_str());
  ASSERT_NE(h, 0u);
  DIO *dio = objectOf(h);
  // Bits 0 and 2 keep the first and third inputs and drop the second.
  const uint32_t packSel = 0x5;
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    // The same handle is set up three times without a close: from file, in memory, then in memory
    // with the selection. Pointers are fetched again after each set-up.
    ASSERT_EQ(eDIOSetUp(h, mode != 0, mode == 2 ? &packSel : nullptr, 0), DIO_OK);
    int32_t classes, probs, onehot, stats;
    ASSERT_EQ(eDIOCheckFlags(dio, &classes, &probs, &onehot, &stats), DIO_OK);
    EXPECT_EQ(classes + probs + onehot + stats, 4);
    float *means, *weights, *aux;
    eDIOGetFCPtrs(dio, &means, &weights, &aux);
    EXPECT_EQ(means[0], 0.5f);  // outputs 0, 1, 0, 1 over lists 0 and 1
    EXPECT_EQ(weights[0], 1.0f);

    for (int k = 0; k < 4; ++k) eDIORewind(dio, k, 0);
    std::vector<int32_t> ids(4);
    ASSERT_EQ(eDIODataChunk(dio, 3, 4, ids.data()), DIO_OK);
    // List 3 is list 0 (records 0, 2, 4) followed by list 1 (record 1). Record 3 carries only flag
    // 0x4 and is in neither.
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 2, 4, 1}));

    void *in;
    float *out;
    ASSERT_EQ(eDIODataByID(dio, 4, &in, &out), DIO_OK);
    const uint32_t *words = static_cast<const uint32_t *>(in);
    EXPECT_EQ(words[0], 41u);
    // Record 4 holds 41, 42, 43. Packing closes the gap left by the dropped input, so 43 moves up
    // to word 1.
    EXPECT_EQ(words[1], mode == 2 ? 43u : 42u);
    EXPECT_EQ(*out, 1.0f);
    EXPECT_EQ(nDIOGetClass(dio, 0), 0);
    EXPECT_EQ(nDIOGetClass(dio, 3), 1);
    float *pattern;
    ASSERT_EQ(eDIODataByClass(dio, 1, &pattern), DIO_OK);
    EXPECT_EQ(*pattern, 1.0f);
  }
  EXPECT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(eDIOClose(h), DIO_ERR_HANDLE);
}

TEST_F(CycleTest, WrappingDrawsReshuffleListZeroWithTheCallersGenerator) {
  MH h = mhDIOOpen(path.c_str());
  uint64_t seed = 12345;
  // The generator state is passed by address and updated in place, so seed must live as long as
  // draws are made.
  ASSERT_EQ(eDIOSetUp(h, 1, nullptr, reinterpret_cast<uintptr_t>(&seed)), DIO_OK);
  DIO *dio = objectOf(h);
  std::vector<int32_t> seen;
  // List 0 has three records, so nine draws make three epochs and wrap twice.
  for (int i = 0; i < 9; ++i) {
    void *in;
    float *out;
    ASSERT_EQ(eDIOGetNxtData(dio, 0, 1, &in, &out), DIO_OK);
    // The first input is 10r + 1, so 41 gives back record 4.
    seen.push_back(static_cast<int32_t>((static_cast<uint32_t *>(in)[0] - 1) / 10));
  }
  // The first epoch runs in file order, as shuffling starts only at the first wrap.
  EXPECT_EQ(std::vector<int32_t>(seen.begin(), seen.begin() + 3), (std::vector<int32_t>{0, 2, 4}));
  for (int epoch = 1; epoch < 3; ++epoch) {
    std::vector<int32_t> e(seen.begin() + 3 * epoch, seen.begin() + 3 * epoch + 3);
    // Sorting checks membership alone, because a shuffle may happen to return any order.
    std::sort(e.begin(), e.end());
    EXPECT_EQ(e, (std::vector<int32_t>{0, 2, 4})) << "each epoch is a permutation";
  }
  EXPECT_NE(seed, 12345u) << "the caller's state advanced";
  EXPECT_EQ(eDIOClose(h), DIO_OK);
}

// A file-mode reader and a writer of the same dataset in one process: each
// record the reader retrieves is the record as last written, also when the
// reader had read past it already.
TEST_F(CycleTest, AFileModeReaderSeesRecordsOverwrittenThroughAnotherHandle) {
  MH reader = mhDIOOpen(path.c_str());
  ASSERT_NE(reader, 0u);
  uint64_t seed = 1;
  ASSERT_EQ(eDIOSetUp(reader, 0, nullptr, reinterpret_cast<uintptr_t>(&seed)), DIO_OK);
  DIO *dio = objectOf(reader);
  void *in = nullptr;
  float *out = nullptr;
  // Record 1 is retrieved before it is overwritten and record 3 is not, so the loop below covers
  // both a record already read and one not yet reached.
  for (int32_t id : {0, 1, 2}) ASSERT_EQ(eDIODataByID(dio, id, &in, &out), DIO_OK);
  MH writer = mhDIONew(path.c_str(), 3, 1, 7, 0);
  ASSERT_NE(writer, 0u);
  for (uint32_t r : {1u, 3u}) {
    uint32_t rec[5] = {0x1, 900 + r, 901, 902, bits(1.0f)};
    ASSERT_EQ(eDIOWriteRec(writer, rec, 0, static_cast<int32_t>(r)), DIO_OK);
    // The writer is still open here, so its record must be visible to the reader without waiting
    // for a close.
    ASSERT_EQ(eDIODataByID(dio, static_cast<int32_t>(r), &in, &out), DIO_OK) << r;
    // The old first inputs were 11 and 31, so 901 and 903 can only come from the new write.
    EXPECT_EQ(static_cast<uint32_t *>(in)[0], 900 + r) << "record " << r;
  }
  EXPECT_EQ(eDIOClose(writer), DIO_OK);
  EXPECT_EQ(eDIOClose(reader), DIO_OK);
}

}  // namespace
