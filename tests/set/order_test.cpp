// Epoch orders of sets and the ranks' parts of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/order.h"
#include "host/qorv_parm.h"
#include "host/qorv_rand.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace dtio_set;

// Gives the generator's state word as the integer address that lNWRand and eDIOSetUp take. Drawing
// changes the word in place, so it has to outlive whatever holds the address.
uint64_t addressOf(uint64_t &w) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&w)); }

TEST(EpochOrder, WordIsSplitMixOutput) {
  EXPECT_EQ(fmix64(0x9E3779B97F4A7C15u), 0xE220A8397B1DCDAFu);  // SplitMix64's first output from 0
  // The epoch goes in one higher: epoch 2 is hashed as 3, XORed with seed 5 and mixed once more.
  EXPECT_EQ(epochWord(5, 2), fmix64(5u ^ fmix64(3)));
}

// A set of one shard orders list 0 as the core's own shuffle of that file does.
TEST(EpochOrder, OneShardIsTheCoreShuffle) {
  TempDir tmp;
  const std::string path = tmp.path("one.dio");
  MH h = mhDIONew(path.c_str(), 1, 0, 0, 1);
  ASSERT_NE(h, 0u);
  std::vector<int64_t> list0;
  for (int32_t r = 0; r < 500; ++r) {
    // Records 3, 10, 17 and so on go to list 1, so positions in list 0 drift from record numbers:
    // its entry 3 is record 4. An order of bare positions would therefore fail the comparison.
    uint32_t buf[2] = {r % 7 == 3 ? 2u : 1u, static_cast<uint32_t>(r)};
    ASSERT_EQ(eDIOWriteRec(h, buf, 0, -1), DIO_OK);
    if (buf[0] & 1u) list0.push_back(r);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  for (uint64_t epoch : {0u, 1u, 17u}) {
    uint64_t word = epochWord(42, epoch);
    h = mhDIOOpen(path.c_str());
    ASSERT_NE(h, 0u);
    // Each epoch needs a freshly opened file and a new word, because the shuffle in eDIORewind
    // starts from file order and uses up the word's state.
    ASSERT_EQ(eDIOSetUp(h, 0, nullptr, addressOf(word)), DIO_OK);
    DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
    ASSERT_EQ(eDIORewind(dio, 0, 1), DIO_OK);
    std::vector<int32_t> core(list0.size());
    ASSERT_EQ(eDIODataChunk(dio, 0, static_cast<int32_t>(core.size()), core.data()), DIO_OK);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
    std::vector<int64_t> ours = list0;
    epochOrder(ours.data(), static_cast<int64_t>(ours.size()), 42, epoch, true);
    // The core hands out 32-bit record numbers and the set 64-bit IDs, so the elements are
    // compared by value.
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), core.begin())) << "epoch " << epoch;
  }
}

TEST(EpochOrder, DeterministicPermutation) {
  std::vector<int64_t> ids(10007);
  // IDs start at 2^40 and step by 3, so one cut to 32 bits or replaced by its index would show
  // after sorting.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i) * 3 + (int64_t{1} << 40);
  const int64_t n = static_cast<int64_t>(ids.size());
  std::vector<int64_t> a = ids, b = ids, c = ids, plain = ids;
  epochOrder(a.data(), n, 7, 3, true);
  epochOrder(b.data(), n, 7, 3, true);
  epochOrder(c.data(), n, 7, 4, true);
  epochOrder(plain.data(), n, 7, 3, false);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, ids);
  EXPECT_EQ(plain, ids);
  std::sort(a.begin(), a.end());
  EXPECT_EQ(a, ids);  // every ID once
  epochOrder(nullptr, 0, 7, 3, true);  // an empty list
}

// The draw alone on remainders past 31 bits: two draws, 62 bits.
TEST(EpochOrder, WideRemaindersDrawSixtyTwoBits) {
  struct Row {
    int64_t i, n;
    int draws;
  };
  const Row rows[] = {{0, int64_t{1} << 40, 2},
                      {5, (int64_t{1} << 31) + 5, 2},            // 2^31 left
                      {5, (int64_t{1} << 31) + 4, 1},            // 2^31 - 1 left
                      {(int64_t{1} << 40) - 3, int64_t{1} << 40, 1},
                      {0, INT64_MAX, 2}};
  for (const Row &row : rows) {
    uint64_t word = 0x1234567890ABCDEFu, copy = word;
    // What decides is the count left, n - i, and not n: the fourth row has n = 2^40 but 3 left, so
    // one draw is enough.
    const int64_t j = drawSwapIndex(word, row.i, row.n);
    uint64_t r = static_cast<uint32_t>(lNWRand(addressOf(copy)));
    // The first draw supplies the high 31 bits and the second the low 31; swapping them would
    // change every such order.
    if (row.draws == 2) r = (r << 31) | static_cast<uint32_t>(lNWRand(addressOf(copy)));
    const uint64_t left = static_cast<uint64_t>(row.n - row.i);
    EXPECT_EQ(word, copy) << row.n;  // as many draws as expected
    EXPECT_EQ(j, row.i + static_cast<int64_t>(r % left)) << row.n;
    EXPECT_GE(j, row.i);
    EXPECT_LT(j, row.n);
  }
  // Over many draws the 62-bit index reaches past what 31 bits could.
  uint64_t word = 3;
  int64_t top = 0;
  // The word carries over from call to call, so the 64 draws differ. One 31-bit draw from i = 0
  // could not pass 2^31 - 1.
  for (int k = 0; k < 64; ++k) top = std::max(top, drawSwapIndex(word, 0, int64_t{1} << 50));
  EXPECT_GT(top, int64_t{1} << 40);
}

TEST(RankParts, SamplerRepeatsFromTheStart) {
  std::vector<int64_t> order(10);
  std::iota(order.begin(), order.end(), 100);
  EXPECT_EQ(samplerPart(order.data(), 10, 0, 3, false), (std::vector<int64_t>{100, 103, 106, 109}));
  // Ten records over three ranks round up to 4 each. Rank 2 takes positions 2, 5, 8 and 11, and 11
  // wraps to 1, which holds 101. Dropping the remainder leaves 3 each.
  EXPECT_EQ(samplerPart(order.data(), 10, 2, 3, false), (std::vector<int64_t>{102, 105, 108, 101}));
  EXPECT_EQ(samplerPart(order.data(), 10, 2, 3, true), (std::vector<int64_t>{102, 105, 108}));
  EXPECT_TRUE(samplerPart(order.data(), 10, 3, 3, false).empty());
  EXPECT_TRUE(samplerPart(order.data(), 0, 0, 1, false).empty());
}

// When the ranks divide the records evenly, no rank repeats a record: the
// parts are disjoint and cover the order once.
TEST(RankParts, AnEvenSplitHasNoPadding) {
  std::vector<int64_t> order(12);
  std::iota(order.begin(), order.end(), 100);
  std::vector<int64_t> all;
  for (int64_t rank = 0; rank < 3; ++rank)
    for (bool dropLast : {false, true}) {
      const std::vector<int64_t> part = samplerPart(order.data(), 12, rank, 3, dropLast);
      EXPECT_EQ(part.size(), 4u) << rank;
      if (!dropLast) all.insert(all.end(), part.begin(), part.end());
    }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, order);

  BatchSplit s;
  for (bool dropLast : {false, true}) {
    ASSERT_TRUE(makeBatchSplit(12, 3, 2, dropLast, s));  // 4 batches, 2 a rank
    EXPECT_EQ(s.nb, 4);
    EXPECT_EQ(s.perRank, 2);
    int64_t lo, hi;
    EXPECT_FALSE(rankBatch(s, 0, 2, lo, hi));
  }
  ASSERT_TRUE(makeBatchSplit(12, 4, 3, false, s));  // 3 batches, one a rank
  EXPECT_EQ(s.perRank, 1);
}

TEST(RankParts, BatchesWrapAsPadding) {
  BatchSplit s;
  ASSERT_TRUE(makeBatchSplit(10, 3, 3, false, s));  // 4 batches, 2 per rank
  EXPECT_EQ(s.nb, 4);
  EXPECT_EQ(s.perRank, 2);
  struct Row {
    int64_t rank, j, lo, hi;
  };
  // Batch j of a rank is batch rank + 3j of the whole. Rank 0 gets batch 3, the short one from 9
  // to 10; rank 1 gets 4, which wraps to 0; rank 2 gets 5, which wraps to 1.
  for (const Row &r : {Row{0, 0, 0, 3}, Row{0, 1, 9, 10}, Row{1, 1, 0, 3}, Row{2, 1, 3, 6}}) {
    int64_t lo = -1, hi = -1;
    ASSERT_TRUE(rankBatch(s, r.rank, r.j, lo, hi));
    EXPECT_EQ(lo, r.lo);
    EXPECT_EQ(hi, r.hi);
  }
  int64_t lo, hi;
  EXPECT_FALSE(rankBatch(s, 0, 2, lo, hi));
  EXPECT_FALSE(rankBatch(s, 3, 0, lo, hi));
  ASSERT_TRUE(makeBatchSplit(10, 3, 2, true, s));  // 3 whole batches, 1 per rank
  EXPECT_EQ(s.nb, 3);
  EXPECT_EQ(s.perRank, 1);
  EXPECT_FALSE(makeBatchSplit(10, 0, 1, false, s));
}

}  // namespace
