// The class table: creation, initialisation, release and find-or-add, on the
// counting allocator.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dtio/dtio.h"
#include "dtio/setup/classtab.h"
#include "tests/doubles/fixture.h"
#include "tests/support/bytes.h"

using testbytes::bits;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

class ClassTabTest : public DoublesTest {
 protected:
  void TearDown() override {
    if (tab != nullptr) {
      tab->magic = DIO_CLASSTAB_MAGIC;  // tests that spoil it leave the release to here
      EXPECT_EQ(eDIOClassTabFree(&tab), DIO_OK);
    }
    DoublesTest::TearDown();
  }

  // A live, initialised table.
  void make(int32_t capacity, int32_t width) {
    ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);
    ASSERT_EQ(eDIOClassTabInit(tab, capacity, width), DIO_OK);
  }

  int32_t add(const std::vector<float> &x) { return nDIOClassTabFind(tab, x.data(), 1); }
  int32_t look(const std::vector<float> &x) { return nDIOClassTabFind(tab, x.data(), 0); }

  std::vector<float> row(int32_t i) const {
    return std::vector<float>(tab->pattern + i * tab->width, tab->pattern + (i + 1) * tab->width);
  }
  std::vector<int32_t> counts() const {
    return std::vector<int32_t>(tab->count, tab->count + tab->capacity);
  }

  // Row i is unused: every element -1e6, no largest element, no count.
  void expectUnused(int32_t i) const {
    for (float f : row(i)) EXPECT_EQ(bits(f), bits(-1e6f)) << "row " << i;
    EXPECT_EQ(tab->argMax[i], -1) << "row " << i;
    EXPECT_EQ(tab->count[i], 0) << "row " << i;
  }

  DIOClassTab *tab = nullptr;
};

TEST_F(ClassTabTest, CreateAllocatesAClearedRecordWithItsMagic) {
  ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(doubles::allocationSizes(), (std::vector<uint32_t>{sizeof(DIOClassTab)}));
  EXPECT_EQ(tab->magic, DIO_CLASSTAB_MAGIC);
  EXPECT_EQ(tab->capacity, 0);
  EXPECT_EQ(tab->nClasses, 0);
  EXPECT_EQ(tab->width, 0);
  EXPECT_EQ(tab->nTotal, 0);
  EXPECT_EQ(tab->block, nullptr);
  EXPECT_EQ(tab->pattern, nullptr);
  EXPECT_EQ(tab->freq, nullptr);
  EXPECT_EQ(tab->weight, nullptr);
  EXPECT_EQ(tab->argMax, nullptr);
  EXPECT_EQ(tab->count, nullptr);
}

TEST_F(ClassTabTest, CreateWithoutMemoryGivesNoMemAndANullOwner) {
  DIOClassTab spare{};
  DIOClassTab *owner = &spare;  // anything but null
  doubles::failAllocNth(1);
  EXPECT_EQ(eDIOClassTabCreate(&owner), DIO_ERR_NOMEM);
  EXPECT_EQ(owner, nullptr);
}

TEST_F(ClassTabTest, InitLaysOutOneBlockAndMarksEveryRowUnused) {
  make(3, 2);
  // One block of capacity x (width + 4) words besides the record itself.
  ASSERT_EQ(doubles::allocationSizes().size(), 2u);
  EXPECT_EQ(doubles::allocationSizes()[1], 3u * (2 + 4) * 4);
  EXPECT_EQ(tab->capacity, 3);
  EXPECT_EQ(tab->width, 2);
  EXPECT_EQ(tab->nClasses, 0);
  EXPECT_EQ(tab->nTotal, 0);
  // pattern rows, then freq, weight, argMax and count, each capacity long.
  float *base = static_cast<float *>(tab->block);
  EXPECT_EQ(tab->pattern, base);
  EXPECT_EQ(tab->freq, base + 6);
  EXPECT_EQ(tab->weight, base + 9);
  EXPECT_EQ(static_cast<void *>(tab->argMax), static_cast<void *>(base + 12));
  EXPECT_EQ(static_cast<void *>(tab->count), static_cast<void *>(base + 15));
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bits(tab->freq[i]), bits(1.0f / 3.0f));
    EXPECT_EQ(bits(tab->weight[i]), bits(1.0f));
    expectUnused(i);
  }
}

TEST_F(ClassTabTest, InitRefusesBadArgumentsBeforeTheMagicAndAllocatesNothing) {
  ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);
  const int before = doubles::allocations();
  EXPECT_EQ(eDIOClassTabInit(nullptr, 2, 1), DIO_ERR_ARG);
  struct Case {
    int32_t capacity, width;
  } cases[] = {{0, 1}, {-1, 1}, {2, 0}, {2, -3}, {INT32_MIN, INT32_MIN}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " x " << c.width);
    EXPECT_EQ(eDIOClassTabInit(tab, c.capacity, c.width), DIO_ERR_ARG);
    tab->magic = 0;  // the argument test comes first
    EXPECT_EQ(eDIOClassTabInit(tab, c.capacity, c.width), DIO_ERR_ARG);
    tab->magic = DIO_CLASSTAB_MAGIC;
  }
  tab->magic = DIO_CLASSTAB_MAGIC ^ 1;
  EXPECT_EQ(eDIOClassTabInit(tab, 2, 1), DIO_ERR_MAGIC);
  tab->magic = DIO_CLASSTAB_MAGIC;
  EXPECT_EQ(doubles::allocations(), before);
  EXPECT_EQ(tab->block, nullptr);
  EXPECT_EQ(tab->capacity, 0);
}

TEST_F(ClassTabTest, InitRefusesABlockOf4GiBOrMoreWithoutAskingForIt) {
  ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);
  const int before = doubles::allocations();
  // Byte sizes that reach 2^32, including ones whose 32-bit product wraps to
  // a small number (that block would be granted and then overrun).
  struct Case {
    int32_t capacity, width;
  } cases[] = {
      {1 << 20, 1020},     // exactly 2^32
      {1 << 30, 1},        // 5 x 2^32, wraps to 0
      {1 << 30, 4},        // 2^35, wraps to 0
      {1, INT32_MAX},      // (2^31 + 3) x 4, wraps to 12
      {INT32_MAX, INT32_MAX},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " x " << c.width);
    EXPECT_EQ(eDIOClassTabInit(tab, c.capacity, c.width), DIO_ERR_NOMEM);
    EXPECT_EQ(tab->block, nullptr);
    EXPECT_EQ(tab->capacity, 0);
    EXPECT_EQ(doubles::allocations(), before);
  }
  float x = 0;
  EXPECT_EQ(nDIOClassTabFind(tab, &x, 1), -1);
}

TEST_F(ClassTabTest, InitWithoutMemoryGivesNoMemAndLeavesTheTableUnusable) {
  ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);
  doubles::failAllocNth(1);
  EXPECT_EQ(eDIOClassTabInit(tab, 2, 1), DIO_ERR_NOMEM);
  EXPECT_EQ(tab->block, nullptr);
  float x = 0;
  EXPECT_EQ(nDIOClassTabFind(tab, &x, 1), -1);
  EXPECT_EQ(tab->nClasses, 0);
}

TEST_F(ClassTabTest, FreeReleasesRecordAndBlockAndNullsTheOwner) {
  EXPECT_EQ(eDIOClassTabFree(&tab), DIO_OK);  // nothing to release
  EXPECT_EQ(doubles::liveBlocks(), 0);

  ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);  // never initialised
  EXPECT_EQ(eDIOClassTabFree(&tab), DIO_OK);
  EXPECT_EQ(tab, nullptr);
  EXPECT_EQ(doubles::liveBlocks(), 0);

  make(2, 3);
  add({1, 2, 3});
  EXPECT_EQ(doubles::liveBlocks(), 2);
  EXPECT_EQ(eDIOClassTabFree(&tab), DIO_OK);
  EXPECT_EQ(tab, nullptr);
  EXPECT_EQ(doubles::liveBlocks(), 0);
  EXPECT_EQ(eDIOClassTabFree(&tab), DIO_OK);  // a second release does nothing
}

TEST_F(ClassTabTest, FreeWithAWrongMagicReleasesNothing) {
  make(2, 1);
  DIOClassTab *held = tab;
  tab->magic = 0;
  EXPECT_EQ(eDIOClassTabFree(&tab), DIO_ERR_MAGIC);
  EXPECT_EQ(tab, held);
  EXPECT_EQ(doubles::liveBlocks(), 2);
  EXPECT_EQ(tab->capacity, 2);
  EXPECT_NE(tab->block, nullptr);
  // The fixture restores the magic and releases it.
}

TEST_F(ClassTabTest, TwoValuedTargetFillsInOrderOfFirstAppearanceAndCounts) {
  make(2, 1);
  std::vector<int32_t> got;
  for (float v : {0.0f, 1.0f, 0.0f, 1.0f}) got.push_back(add({v}));
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 0, 1}));
  EXPECT_EQ(row(0), std::vector<float>{0.0f});
  EXPECT_EQ(row(1), std::vector<float>{1.0f});
  EXPECT_EQ(counts(), (std::vector<int32_t>{2, 2}));
  EXPECT_EQ(tab->nClasses, 2);
  EXPECT_EQ(tab->nTotal, 4);
}

TEST_F(ClassTabTest, AFullTableRefusesANewPatternUnchangedAndStillCounts) {
  make(2, 1);
  add({0});
  add({1});
  EXPECT_EQ(add({0.5f}), -1);
  EXPECT_EQ(row(0), std::vector<float>{0.0f});
  EXPECT_EQ(row(1), std::vector<float>{1.0f});
  EXPECT_EQ(counts(), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(tab->nClasses, 2);
  EXPECT_EQ(tab->nTotal, 2);
  EXPECT_EQ(add({1}), 1);
  EXPECT_EQ(counts(), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(tab->nTotal, 3);
}

TEST_F(ClassTabTest, LookupOnlyReadsTheTable) {
  make(3, 2);
  ASSERT_EQ(add({0.25f, 0.75f}), 0);
  EXPECT_EQ(look({0.75f, 0.25f}), -1);  // new, with free rows: not added
  EXPECT_EQ(look({0.25f, 0.75f}), 0);   // found, not counted
  EXPECT_EQ(tab->nClasses, 1);
  EXPECT_EQ(tab->nTotal, 1);
  EXPECT_EQ(counts(), (std::vector<int32_t>{1, 0, 0}));
  expectUnused(1);
  expectUnused(2);
}

TEST_F(ClassTabTest, UnusedRowsAreNeverMatchedEvenByTheirFillValue) {
  make(2, 2);
  EXPECT_EQ(look({-1e6f, -1e6f}), -1);
  EXPECT_EQ(tab->nClasses, 0);
  EXPECT_EQ(add({-1e6f, -1e6f}), 0);  // stored as a real pattern in row 0
  EXPECT_EQ(tab->count[0], 1);
  expectUnused(1);
  EXPECT_EQ(look({-1e6f, -1e6f}), 0);
}

TEST_F(ClassTabTest, NeverInitialisedTableFindsNothing) {
  ASSERT_EQ(eDIOClassTabCreate(&tab), DIO_OK);
  float x[3] = {1, 2, 3};
  EXPECT_EQ(nDIOClassTabFind(tab, x, 1), -1);
  EXPECT_EQ(nDIOClassTabFind(tab, x, 0), -1);
  EXPECT_EQ(tab->nClasses, 0);
  EXPECT_EQ(tab->nTotal, 0);
}

TEST_F(ClassTabTest, MatchNeedsTheLargestElementAndTheSquaredDistanceWithinTolerance) {
  struct Case {
    const char *what;
    std::vector<float> stored, candidate;
    bool same;
  } cases[] = {
      {"other element off by 5e-4", {1, 0, 0}, {1, 0.0005f, 0}, true},
      {"largest element off by 5e-4", {1, 0, 0}, {0.9995f, 0, 0}, false},
      {"other element off by 9e-4", {1, 0, 0}, {1, 0.0009f, 0}, true},
      {"other element off by 1.1e-3", {1, 0, 0}, {1, 0.0011f, 0}, false},
      {"two elements off by 8e-4", {1, 0, 0}, {1, 0.0008f, 0.0008f}, false},
      {"only element 0 differs", {0.2f, 1, 0}, {0.7f, 1, 0}, false},
      {"width 1, 1e-7 apart", {0.3f}, {0.3000001f}, true},
      // 1e-6f lies just below 1e-6: the comparison is in double precision.
      {"width 1, 1e-6f apart", {0}, {1e-6f}, true},
      {"width 1, just over 1e-6 apart", {0}, {std::nextafter(1e-6f, 1.0f)}, false},
      {"width 1, 2e-6 apart", {5}, {5.000002f}, false},
      // Compared at the stored pattern's largest element (0), not at the
      // candidate's (1), where the two differ by 2e-4.
      {"at the stored row's largest element", {1, 0.9999f, 0}, {1, 1.0001f, 0}, true},
      {"NaN at the compared element", {1, 0, 0}, {kNaN, 0, 0}, false},
      {"NaN in the sum only", {1, 0, 0}, {1, kNaN, 0}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t width = static_cast<int32_t>(c.stored.size());
    make(2, width);
    ASSERT_EQ(add(c.stored), 0);
    EXPECT_EQ(look(c.candidate), c.same ? 0 : -1);
    // With adding allowed a non-match becomes the next row.
    EXPECT_EQ(add(c.candidate), c.same ? 0 : 1);
    EXPECT_EQ(tab->nClasses, c.same ? 1 : 2);
    EXPECT_EQ(counts(), c.same ? (std::vector<int32_t>{2, 0}) : (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(tab->nTotal, 2);
    ASSERT_EQ(eDIOClassTabFree(&tab), DIO_OK);
  }
}

TEST_F(ClassTabTest, TheFirstMatchingRowWins) {
  make(3, 1);
  // 1.5e-6 is not the same as 0, yet 8e-7 is the same as both.
  ASSERT_EQ(add({0}), 0);
  ASSERT_EQ(add({1.5e-6f}), 1);
  EXPECT_EQ(add({8e-7f}), 0);
  EXPECT_EQ(counts(), (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(tab->nClasses, 2);
}

TEST_F(ClassTabTest, StoredRowsRecordTheIndexOfTheirFirstLargestElement) {
  struct Case {
    std::vector<float> x;
    int32_t argMax;
  } cases[] = {
      {{0.2f, 0.5f, 0.5f}, 1},
      {{1, 1, 0}, 0},
      {{-7, -5, -5}, 1},
      {{kNaN, 5, 7}, 0},  // a NaN at element 0 is kept
      {{1, kNaN, 3}, 2},  // a NaN elsewhere is never chosen
      {{3, kNaN, 1}, 0},
      {{kNaN, kNaN, kNaN}, 0},
      {{-std::numeric_limits<float>::infinity(), -1e30f, -1e30f}, 1},
  };
  make(8, 3);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(add(cases[i].x), static_cast<int32_t>(i));
    EXPECT_EQ(tab->argMax[i], cases[i].argMax);
  }
  ASSERT_EQ(eDIOClassTabFree(&tab), DIO_OK);

  make(1, 1);
  ASSERT_EQ(add({-3}), 0);
  EXPECT_EQ(tab->argMax[0], 0);
}

TEST_F(ClassTabTest, LargestElementOfWideVectorsTiesToTheLowestIndex) {
  // Wide enough for any vector-lane grouping of a search.
  const int32_t width = 37;
  struct Case {
    int32_t top;         // where the largest value first occurs
    int32_t repeatFrom;  // the same value again from here on (or width)
  } cases[] = {{0, 1}, {1, 2}, {5, 9}, {9, 17}, {16, 17}, {31, 32}, {36, 37}, {12, 13}};
  make(8, width);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(cases[i].top);
    std::vector<float> x(static_cast<size_t>(width));
    for (int32_t k = 0; k < width; ++k) x[k] = static_cast<float>(k % 7) + 10.0f * i;
    for (int32_t k = cases[i].top; k < width; ++k)
      if (k == cases[i].top || k >= cases[i].repeatFrom) x[k] = 1000.0f + 10.0f * i;
    // A NaN, never chosen; not at element 0, where it would be kept.
    const int32_t top = cases[i].top;
    x[top == 0 ? width - 1 : (top == 1 ? 2 : top - 1)] = kNaN;
    ASSERT_EQ(add(x), static_cast<int32_t>(i));
    EXPECT_EQ(tab->argMax[i], cases[i].top);
  }
}

}  // namespace
