// The real memory and handle services together: handles name their object
// until vFree releases it, and nothing else ever names anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "host/qorv_mem.h"
#include "host/qorv_parm.h"

namespace {

// Checks that a handle resolves to its object from registration until vFree, and to null at any
// other time. The lookup helper seeds the block pointer with a non-null marker, so a call that
// leaves it unwritten fails the comparison, for dead handles as well as live ones. The tests take
// a block with vpMalloc, register it through mhMemt2MH and release it with vFree, which must
// retire the handle too. The tests on slot reuse split a handle into its low word, the slot, and
// its high word, the generation.
void *lookup(MH h) {
  void *block = reinterpret_cast<void *>(1);
  void *object = vpMH2Memt(&block, h);
  EXPECT_EQ(block, object) << "the block to release is the object";
  return object;
}

TEST(HandleServiceTest, AHandleNamesItsObjectUntilTheBlockIsReleased) {
  void *object = vpMalloc(64);
  ASSERT_NE(object, nullptr);
  MH h = mhMemt2MH(&object);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(lookup(h), object);
  EXPECT_EQ(vpMH2Memt(nullptr, h), object);
  vFree(object);
  EXPECT_EQ(lookup(h), nullptr) << "released: the handle is retired";
}

TEST(HandleServiceTest, ZeroAndForgedValuesNameNothing) {
  void *object = vpMalloc(8);
  MH h = mhMemt2MH(&object);
  EXPECT_EQ(lookup(0), nullptr);
  EXPECT_EQ(lookup(h + 1), nullptr);              // another slot, never issued
  EXPECT_EQ(lookup(h ^ (1ull << 32)), nullptr);   // wrong generation
  EXPECT_EQ(lookup(h & 0xFFFFFFFFu), nullptr);    // generation 0 is never issued
  EXPECT_EQ(lookup(0xFFFFFFFFFFFFFFFFull), nullptr);
  EXPECT_EQ(lookup(reinterpret_cast<uintptr_t>(object)), nullptr);
  vFree(object);
}

TEST(HandleServiceTest, HandlesAreNeverIssuedTwice) {
  std::set<MH> seen;
  for (int i = 0; i < 200; ++i) {
    void *object = vpMalloc(16);
    MH h = mhMemt2MH(&object);
    EXPECT_TRUE(seen.insert(h).second) << "handle reused after " << i << " rounds";
    vFree(object);  // the slot is reused next round, with a new generation
  }
  // Looked up only after all the rounds, so a slot issued again later must not bring an older
  // handle back to life.
  for (MH h : seen) EXPECT_EQ(lookup(h), nullptr);
}

uint32_t slotWord(MH h) { return static_cast<uint32_t>(h); }
uint32_t generationWord(MH h) { return static_cast<uint32_t>(h >> 32); }

TEST(HandleServiceTest, ARetiredSlotsNextGenerationNamesNothingUntilIssued) {
  void *a = vpMalloc(8);
  const MH ha = mhMemt2MH(&a);
  ASSERT_NE(ha, 0u);
  vFree(a);
  // Builds the value the slot would carry after one more generation: slot 5 of generation 1,
  // 0x100000005, becomes 0x200000005. The cast comes before the shift because a 32-bit word cannot
  // be shifted by 32.
  const MH next = (static_cast<MH>(generationWord(ha) + 1) << 32) | slotWord(ha);
  EXPECT_EQ(lookup(next), nullptr) << "the retired object is still named";
  void *b = vpMalloc(8);
  const MH hb = mhMemt2MH(&b);
  EXPECT_EQ(lookup(hb), b);
  EXPECT_EQ(lookup(ha), nullptr);
  // Reuse of the same slot is allowed but not required here, so the generations are compared only
  // when it happens.
  if (slotWord(hb) == slotWord(ha)) {
    EXPECT_GT(generationWord(hb), generationWord(ha)) << "a reused slot, a new generation";
  }
  vFree(b);
}

// The handle's low word is its slot: while the table does not grow, no slot
// word exceeds the largest one issued so far.
TEST(HandleServiceTest, RetiredSlotsAreReusedSoTheTableDoesNotGrow) {
  std::vector<void *> live(64);
  uint32_t largest = 0;
  for (void *&object : live) {
    object = vpMalloc(8);
    largest = std::max(largest, slotWord(mhMemt2MH(&object)));
  }
  for (void *object : live) vFree(object);
  for (int cycle = 0; cycle < 1000; ++cycle) {
    void *object = vpMalloc(8);
    const MH h = mhMemt2MH(&object);
    ASSERT_LE(slotWord(h), largest) << "the table grew in cycle " << cycle;
    vFree(object);
  }
}

TEST(HandleServiceTest, RefusesNullAndRegistersAnObjectOnce) {
  EXPECT_EQ(mhMemt2MH(nullptr), 0u);
  void *none = nullptr;
  EXPECT_EQ(mhMemt2MH(&none), 0u);
  void *object = vpMalloc(8);
  MH h = mhMemt2MH(&object);
  // Registering again must return the existing handle, not a second name for the object.
  EXPECT_EQ(mhMemt2MH(&object), h);
  vFree(object);
  vFree(nullptr);  // ignored
  vMHRetireMemt(nullptr);
}

TEST(HandleServiceTest, ConcurrentUseKeepsEveryHandleToItsObject) {
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      void *object = vpMalloc(32);
      MH h = mhMemt2MH(&object);
      if (lookup(h) != object) ADD_FAILURE() << "lookup mismatch";
      vFree(object);
      // Another thread may already have taken the freed address or slot, and the old handle must
      // still give null.
      if (lookup(h) != nullptr) ADD_FAILURE() << "stale handle honoured";
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work);
  for (auto &t : threads) t.join();
}

TEST(MemoryServiceTest, GivesDistinctAlignedBlocks) {
  void *a = vpMalloc(0), *b = vpMalloc(0), *c = vpMalloc(24);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(max_align_t), 0u);
  vFree(a);
  vFree(b);
  vFree(c);
}

}  // namespace
