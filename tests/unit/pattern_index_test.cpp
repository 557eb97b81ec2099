// The exact-pattern index in front of the class scan: fed the same vectors, a
// table filled through findOrAddClass must answer, count and store exactly as
// one filled by the ordered scan alone, whatever the vectors hold.  Then the
// results set-up derives through the index (the probability test carried by
// repeated vectors).
#include "dtio/setup/pattern_index.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio/setup/classtab.h"
#include "tests/doubles/fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"
#include "tests/support/setup_fixture.h"

using testbytes::bits;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using Vectors = std::vector<std::vector<float>>;

struct IndexCase {
  const char *name;
  int32_t capacity;
  Vectors vectors;
  // A negative value leaves the hit count unchecked for that case.
  int32_t hits = -1;  // vectors answered by the index alone, when known
};

// One-hot codes of width n for the classes listed.
Vectors oneHot(int32_t n, const std::vector<int32_t> &classes) {
  Vectors out;
  for (int32_t c : classes) {
    std::vector<float> v(static_cast<size_t>(n), 0.0f);
    // Each listed class must lie in 0 to n - 1, because it indexes the vector directly: oneHot(4,
    // {2, 0}) gives {0, 0, 1, 0} and {1, 0, 0, 0}.
    v[static_cast<size_t>(c)] = 1.0f;
    out.push_back(v);
  }
  return out;
}

// More classes than the index takes: the rows past it are found by the scan.
Vectors manyClasses() {
  const int32_t n = dtio::PatternIndex::kMaxRows + 40;
  // Round 0 begins with classes 0, 7, 14 and round 1 with 1, 8, 15, so the repeats start at a
  // different pattern from the one stored first. Just the kMaxRows patterns the index holds are
  // expected as hits.
  std::vector<int32_t> classes;
  for (int32_t round = 0; round < 2; ++round)
    for (int32_t c = 0; c < n; ++c) classes.push_back((c * 7 + round) % n);
  return oneHot(n, classes);
}

std::vector<IndexCase> cases() {
  // With {1, 0} in row 0, {1, 0.0009} is close enough to answer 0, while {1, 0.0011} opens row 1.
  // When {1, 0.0009} returns it lies nearer to row 1, at about 4e-8, yet row 0 wins because it
  // comes first. {1, 0.0022} is 4.84e-6 from row 0 and 1.21e-6 from row 1, so it opens row 2.
  const float nearOff = 0.0009f;  // squared distance 8.1e-7: the same pattern
  const float farOff = 0.0011f;   // 1.21e-6: a new one
  return {
      {"repeated one-hot codes", 4, oneHot(4, {2, 0, 2, 3, 1, 1, 0, 2, 3, 3}), 6},
      {"not-a-number never matches, also bit for bit",
       4,
       {{kNaN, 1, 0}, {kNaN, 1, 0}, {0, 1, 0}, {0, 1, kNaN}, {0, 1, 0}, {kNaN, 1, 0}}},
      {"an infinity matches nothing either", 3, {{kInf, 0}, {kInf, 0}, {1, 0}, {1, 0}, {-kInf, 0}}},
      {"negative zero equals zero without sharing its bits",
       3,
       {{1, 0, 0}, {1, -0.0f, 0}, {1, -0.0f, 0}, {-0.0f, 1, 0}, {0, 1, 0}, {0, 1, -0.0f}}},
      {"near-tolerance pairs: first match wins",
       3,
       {{1, 0}, {1, nearOff}, {1, farOff}, {1, farOff}, {1, nearOff}, {1, 0}, {1, 2 * farOff}}},
      {"a full table refuses new patterns and keeps finding old ones",
       2,
       {{0.5f, 0.5f}, {0.25f, 0.75f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.5f, 0.5f}}},
      {"one output (two slots)", 2, {{0.5f}, {0.5f}, {kNaN}, {-0.0f}, {0.0f}, {0.0f}, {1.0f}}},
      {"largest element taken from the stored pattern",
       3,
       {{0.2f, 0.8f}, {0.8f, 0.2f}, {0.2f, 0.8f}, {0.8000001f, 0.2f}, {0.8f, 0.2f}}},
      {"more classes than the index takes", dtio::PatternIndex::kMaxRows + 40, manyClasses(),
       dtio::PatternIndex::kMaxRows},
  };
}

class PatternIndexTest : public DoublesTest {
 protected:
  DIOClassTab *table(int32_t capacity, int32_t width) {
    DIOClassTab *t = nullptr;
    // The checks are non-fatal because GoogleTest's ASSERT macros return without a value and
    // cannot stand in a function that returns a pointer.
    EXPECT_EQ(eDIOClassTabCreate(&t), DIO_OK);
    EXPECT_EQ(eDIOClassTabInit(t, capacity, width), DIO_OK);
    owned_.push_back(t);
    return t;
  }
  void TearDown() override {
    // The loop takes references because eDIOClassTabFree is given the address of each stored
    // pointer.
    for (DIOClassTab *&t : owned_) EXPECT_EQ(eDIOClassTabFree(&t), DIO_OK);
    DoublesTest::TearDown();
  }
  std::vector<DIOClassTab *> owned_;
};

// The mark must be a function of the vector's bits; this one is.
bool markOf(const std::vector<float> &x) { return (bits(x[0]) ^ bits(x.back())) & 0x10000u; }

// Comparing bit words instead of floats lets a stored NaN equal its twin and tells -0.0f,
// 0x80000000, from 0.0f, 0x00000000.
std::vector<uint32_t> bitsOf(const float *p, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(bits(p[i]));
  return out;
}

TEST_F(PatternIndexTest, AnswersCountsAndRowsAreThoseOfTheOrderedScan) {
  for (const IndexCase &c : cases()) {
    SCOPED_TRACE(c.name);
    const int32_t width = static_cast<int32_t>(c.vectors[0].size());
    DIOClassTab *scanned = table(c.capacity, width);
    DIOClassTab *indexed = table(c.capacity, width);
    auto index = std::make_unique<dtio::PatternIndex>();
    int32_t hits = 0;
    for (size_t i = 0; i < c.vectors.size(); ++i) {
      const std::vector<float> &x = c.vectors[i];
      bool evaluated = false, mark = false;
      const int32_t want = nDIOClassTabFind(scanned, x.data(), 1);
      const int32_t got = dtio::findOrAddClass(
          indexed, index.get(), x.data(),
          [&] {
            evaluated = true;
            return markOf(x);
          },
          [] { return true; }, &mark);
      ASSERT_EQ(got, want) << "vector " << i;
      EXPECT_EQ(mark, markOf(x)) << "vector " << i;
      hits += evaluated ? 0 : 1;
    }
    EXPECT_EQ(indexed->nClasses, scanned->nClasses);
    EXPECT_EQ(indexed->nTotal, scanned->nTotal);
    const size_t rows = static_cast<size_t>(c.capacity);
    EXPECT_EQ(std::vector<int32_t>(indexed->count, indexed->count + rows),
              std::vector<int32_t>(scanned->count, scanned->count + rows));
    EXPECT_EQ(std::vector<int32_t>(indexed->argMax, indexed->argMax + rows),
              std::vector<int32_t>(scanned->argMax, scanned->argMax + rows));
    EXPECT_EQ(bitsOf(indexed->pattern, rows * width), bitsOf(scanned->pattern, rows * width));
    if (c.hits >= 0) {
      EXPECT_EQ(hits, c.hits);
    }
  }
}

TEST_F(PatternIndexTest, AnUninitialisedTableReadsNothingAndFindsNothing) {
  DIOClassTab *t = nullptr;
  ASSERT_EQ(eDIOClassTabCreate(&t), DIO_OK);
  owned_.push_back(t);
  auto index = std::make_unique<dtio::PatternIndex>();
  bool mark = false;
  EXPECT_EQ(dtio::findOrAddClass(
                t, index.get(), nullptr, [] { return true; }, [] { return true; }, &mark),
            -1);
  EXPECT_TRUE(mark);
}

// Through set-up: a repeated vector takes its probability result from its
// first appearance, which must equal testing it again.
class RepeatedVectorsTest : public DatasetTest {};

TEST_F(RepeatedVectorsTest, ProbabilityAndClassFindingsOfRepeatedVectors) {
  struct Row {
    const char *name;
    Vectors outputs;
    uint32_t findings;
  };
  // One bad sum costs the whole dataset DIO_PROBS: 0.7 + 0.7 gives 1.4, and the good vectors after
  // it do not restore the flag. In the last row {0.5, 0.5} is one pattern too many, which costs
  // DIO_CLASSES, but its sum is 1 and DIO_PROBS stays.
  const Row rows[] = {
      {"probabilities throughout",
       {{0.2f, 0.8f}, {0.2f, 0.8f}, {0.8f, 0.2f}, {0.2f, 0.8f}},
       DIO_CLASSES | DIO_PROBS},
      {"a sum off one, then known vectors",
       {{0.2f, 0.8f}, {0.7f, 0.7f}, {0.2f, 0.8f}, {0.2f, 0.8f}},
       DIO_CLASSES},
      {"a sum off one, repeated", {{0.7f, 0.7f}, {0.7f, 0.7f}}, DIO_CLASSES},
      {"one-hot with a negative zero",
       {{1, 0}, {1, -0.0f}, {0, 1}, {1, -0.0f}},
       DIO_CLASSES | DIO_PROBS | DIO_ONEHOT},
      {"a third pattern overflows the table",
       {{1, 0}, {0, 1}, {1, 0}, {0.5f, 0.5f}, {1, 0}},
       DIO_PROBS},
  };
  for (const Row &r : rows) {
    for (const SetUpMode &m : kModes) {
      SCOPED_TRACE(std::string(r.name) + ", " + m.name);
      std::vector<testdata::Rec> recs;
      for (size_t i = 0; i < r.outputs.size(); ++i)
        recs.push_back(testdata::Rec{i % 2 ? 0x2u : 0x1u, {1, 2, 3}, r.outputs[i]});
      DIO *d = setUp(testdata::fileFor(3, 2, recs), m);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->flags & (DIO_CLASSES | DIO_PROBS | DIO_ONEHOT), r.findings);
    }
  }
}

// Minima, maxima and means of repeated vectors are those of the running rule
// applied to every record in order (strict comparisons, single-precision sums).
TEST_F(RepeatedVectorsTest, RangesAndMeansOfRepeatedVectorsFollowTheRecordOrder) {
  const Vectors outputs = {{1, -0.0f},     {1, 0.0f}, {1, -0.0f},     {0.25f, 0.75f}, {1, 0.0f},
                           {0.25f, 0.75f}, {kNaN, 1}, {0.25f, 0.75f}, {1, -0.0f},     {3, -2}};
  // The start values lie outside the data, so the first vector replaces them. The NaN moves
  // neither limit, since both comparisons are false, but it makes sum[0] NaN for good. The minima
  // end as 0.25 and -2, the maxima as 3 and 1.
  float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f}, sum[2] = {0, 0};
  for (const std::vector<float> &x : outputs) {
    for (int k = 0; k < 2; ++k) {
      if (x[k] < lo[k]) lo[k] = x[k];
      if (x[k] > hi[k]) hi[k] = x[k];
      sum[k] += x[k];
    }
  }
  // The mean is the sum times a rounded reciprocal, 0.1f for ten vectors. Dividing by the count
  // could differ in the last bit, and the means are compared bit for bit.
  const float r = static_cast<float>(1.0 / static_cast<double>(outputs.size()));
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    std::vector<testdata::Rec> recs;
    for (size_t i = 0; i < outputs.size(); ++i)
      recs.push_back(testdata::Rec{i % 3 ? 0x1u : 0x2u, {1, 2, 3}, outputs[i]});
    DIO *d = setUp(testdata::fileFor(3, 2, recs), m);
    ASSERT_NE(d, nullptr);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(bits(d->outMin[k]), bits(lo[k])) << k;
      EXPECT_EQ(bits(d->outMax[k]), bits(hi[k])) << k;
      EXPECT_EQ(bits(d->outMean[k]), bits(sum[k] * r)) << k;
    }
  }
}

}  // namespace
