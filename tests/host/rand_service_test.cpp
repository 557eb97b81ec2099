// The random-number service: SplitMix64 against its published outputs.
#include <gtest/gtest.h>

#include "host/qorv_rand.h"

namespace {

uint64_t addressOf(uint64_t &word) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&word)); }

TEST(RandServiceTest, FollowsSplitMix64FromSeedZero) {
  // Published first outputs of SplitMix64 seeded with 0; the service returns
  // the top 31 bits of each.
  const uint64_t published[] = {0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                                0xF88BB8A8724C81ECull, 0x1B39896A51A8749Bull};
  uint64_t state = 0;
  for (uint64_t out : published) EXPECT_EQ(lNWRand(addressOf(state)), static_cast<int32_t>(out >> 33));
  EXPECT_EQ(state, 5 * 0x9E3779B97F4A7C15ull) << "the state advances by the golden gamma";
}

TEST(RandServiceTest, ResultsLieIn0To2Pow31Minus1) {
  uint64_t state = 0xFFFFFFFFFFFFFFFFull;
  for (int i = 0; i < 10000; ++i) {
    int32_t r = lNWRand(addressOf(state));
    ASSERT_GE(r, 0);
  }
}

TEST(RandServiceTest, NullStateReturnsZero) { EXPECT_EQ(lNWRand(0), 0); }

}  // namespace
