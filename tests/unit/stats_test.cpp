// Output statistics and weights as set-up leaves them, read through
// eDIOCheckFlags, eDIOGetFCPtrs and the object's outMin/outMax.  The figures
// are promised to the bit, so floats are compared by their bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "tests/support/setup_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"

using testdata::Rec;

namespace {

constexpr uint32_t kFindings = DIO_CLASSES | DIO_PROBS | DIO_ONEHOT | DIO_STATS;
const uint32_t kSecondInput[1] = {0x2};

// The outputs reach the statistics from data, from scratch or beside a packed
// copy depending on the mode; every case runs in all three.
const SetUpMode kStatsModes[3] = {
    {"file", 0, nullptr}, {"memory", 1, nullptr}, {"packed", 1, kSecondInput}};

// Two inputs whose words read as floats (1.0 and 2.0), so that outputs taken
// from the wrong place change the figures.
Rec rec(uint32_t flag, const std::vector<float> &outputs) {
  return Rec{flag, {0x3F800000u, 0x40000000u}, outputs};
}
std::vector<Rec> counted(const std::vector<std::vector<float>> &outputs) {
  std::vector<Rec> recs;
  for (size_t i = 0; i < outputs.size(); ++i) recs.push_back(rec(i % 2 ? 0x2 : 0x1, outputs[i]));
  return recs;
}

std::vector<uint32_t> bitsOf(const float *p, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(testbytes::bits(p[i]));
  return out;
}
std::vector<uint32_t> bitsOf(const std::vector<float> &v) { return bitsOf(v.data(), v.size()); }

uint32_t findings(DIO *d) {
  int32_t c = 9, p = 9, o = 9, s = 9;
  int32_t rc = eDIOCheckFlags(d, &c, &p, &o, &s);
  uint32_t out = (c ? DIO_CLASSES : 0u) | (p ? DIO_PROBS : 0u) | (o ? DIO_ONEHOT : 0u) |
                 (s ? DIO_STATS : 0u);
  EXPECT_EQ(out & kFindings, d->flags & kFindings) << "eDIOCheckFlags disagrees with flags";
  if (rc != DIO_OK) {
    EXPECT_EQ(rc, DIO_ERR_NODATA);
    EXPECT_EQ(c | p | o | s, 0) << "results of a refused check are 0";
  }
  return out;
}

// The weight rule without probability targets, with its stated roundings.
float balancedWeight(float m) {
  float q = 1.0f - m;
  float a = 1.0f / q;
  float b = 1.0f / m;
  float s = a + b;
  return static_cast<float>((2.0 / static_cast<double>(s)) * static_cast<double>(b));
}

class StatsTest : public DoublesTest {
 protected:
  void TearDown() override {
    if (h_ != 0) eDIOClose(h_);
    DoublesTest::TearDown();
  }
  // Sets up a dataset of two inputs and nOut outputs, replacing any earlier one.
  int32_t setUp(int32_t nOut, const std::vector<Rec> &recs, const SetUpMode &m) {
    if (h_ != 0) eDIOClose(h_);
    doubles::fileBytes("ds") = testdata::fileFor(2, nOut, recs);
    h_ = mhDIOOpen("ds");
    EXPECT_NE(h_, 0u);
    d_ = testdata::objectOf(h_);
    return eDIOSetUp(h_, m.inMemory, m.selection, 0);
  }
  size_t nCls() const { return d_->hdr.nOut == 1 ? 2 : static_cast<size_t>(d_->hdr.nOut); }
  MH h_ = 0;
  DIO *d_ = nullptr;
};

struct Case {
  const char *name;
  int32_t nOut;
  std::vector<Rec> recs;
  int32_t rc;
  uint32_t flags;  // of DIO_CLASSES, DIO_PROBS, DIO_ONEHOT, DIO_STATS
  std::vector<float> means, weights, mins, maxs;  // empty: not checked
};

TEST_F(StatsTest, FiguresAndFlagsOfTheTypicalTargets) {
  const std::vector<Case> cases = {
      {"one 0/1 output, 1 in a quarter of lists 0 and 1",
       1,
       // The 0x3 record counts once; list 2 alone and no list do not count.
       {rec(0x1, {1}), rec(0x2, {0}), rec(0x1, {0}), rec(0x3, {1}), rec(0x4, {1}), rec(0x0, {1}),
        rec(0x1, {0}), rec(0x2, {0}), rec(0x1, {0}), rec(0x2, {0})},
       DIO_OK,
       kFindings,
       {0.25f, 0.75f},
       {1.5f, 0.5f},
       {0.0f, 0.0f},
       {1.0f, 0.0f}},
      {"three one-hot outputs, frequencies 0.5, 0.25, 0.25",
       3,
       counted({{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}}),
       DIO_OK,
       kFindings,
       {0.5f, 0.25f, 0.25f},
       {0.6f, 1.2f, 1.2f},
       {0, 0, 0},
       {1, 1, 1}},
      {"two 0/1 labels per record",
       2,
       counted({{1, 1}, {0, 1}, {0, 0}, {0, 0}}),
       DIO_OK,
       DIO_STATS,
       {0.25f, 0.5f},
       {1.5f, 1.0f},
       {0, 0},
       {1, 1}},
      // Thirds and sixths expose the roundings: the mean is the sum times the
      // rounded reciprocal of the count (5 / 6 would give 0x1.aaaaaap-1), and
      // the weights' sum runs in double (in single, 1 in 3 would give
      // 0x1.555556p+0 and 0x1.555558p-1).
      {"one 0/1 output, 1 in one of three",
       1,
       counted({{1}, {0}, {0}}),
       DIO_OK,
       kFindings,
       {0x1.555556p-2f, 0x1.555554p-1f},
       {0x1.555554p+0f, 0x1.555556p-1f},
       {},
       {}},
      {"one 0/1 output, 1 in five of six",
       1,
       counted({{1}, {1}, {0}, {1}, {1}, {1}}),
       DIO_OK,
       kFindings,
       {0x1.aaaaacp-1f, 0x1.55555p-3f},
       {0x1.55555p-2f, 0x1.aaaaacp+0f},
       {},
       {}},
      {"a 0/1 label of mean 0.625 beside one always 1",
       2,
       // 2 / s times 1 / m in double gives 0.75; in single it would be 0.74999994.
       counted({{1, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}, {0, 1}, {1, 1}, {1, 1}}),
       DIO_OK,
       DIO_CLASSES | DIO_STATS,
       {0.625f, 1.0f},
       {0.75f, 1.0f},
       {0, 1},
       {1, 1}},
      {"one output taking 5 and 7",
       1,
       counted({{5}, {7}, {7}, {5}}),
       DIO_OK,
       DIO_CLASSES | DIO_STATS,
       {6.0f, -5.0f},
       {1.0f, 0.0f},
       {5.0f, 0.0f},
       {7.0f, 0.0f}},
      {"one output taking three values",
       1,
       counted({{0}, {0.5f}, {1}, {0.5f}}),
       DIO_OK,
       DIO_PROBS | DIO_STATS,
       {0.5f, 0.5f},
       {1.0f, 1.0f},
       {},
       {}},
      {"one output taking two values other than 0 and 1",
       1,
       counted({{0.25f}, {0.75f}, {0.25f}, {0.75f}}),
       DIO_OK,
       DIO_CLASSES | DIO_PROBS | DIO_STATS,
       {0.5f, 0.5f},
       {1.0f, 1.0f},
       {},
       {}},
      {"values within the class tolerance are one class",
       1,
       counted({{0.3f}, {std::nextafter(0.3f, 1.0f)}, {0.7f}, {0.3f}}),
       DIO_OK,
       DIO_CLASSES | DIO_PROBS | DIO_STATS,
       {},
       {},
       {},
       {}},
      {"probabilities whose pattern peaks below 1 are not one-hot",
       2,
       counted({{0.5f, 0.5f}, {1, 0}}),
       DIO_OK,
       DIO_CLASSES | DIO_PROBS | DIO_STATS,
       {0.75f, 0.25f},
       {0.5f, 1.5f},
       {},
       {}},
      {"several outputs peaking at 1 without probabilities are not one-hot",
       2,
       counted({{1, 1}, {1, 1}}),
       DIO_OK,
       DIO_CLASSES | DIO_STATS,
       {1.0f, 1.0f},
       {1.0f, 1.0f},
       {},
       {}},
      {"mean 0, mean 1 and a maximum above 1.1 give weight 1",
       3,
       counted({{0, 1, 5}, {0, 1, 5}}),
       DIO_OK,
       DIO_CLASSES | DIO_STATS,
       {0.0f, 1.0f, 5.0f},
       {1.0f, 1.0f, 1.0f},
       {},
       {}},
      {"one output always 0", 1, counted({{0}, {0}, {0}}), DIO_ERR_ZEROFREQ, 0, {}, {}, {}, {}},
      {"one output always 1", 1, counted({{1}, {1}, {1}}), DIO_ERR_ZEROFREQ, 0, {}, {}, {}, {}},
      {"a one-hot class that never occurs",
       3,
       counted({{1, 0, 0}, {0, 1, 0}, {1, 0, 0}}),
       DIO_ERR_ZEROFREQ,
       0,
       {},
       {},
       {},
       {}},
      {"records only in list 2 or in no list",
       1,
       {rec(0x4, {1}), rec(0x0, {0}), rec(0x4, {0})},
       DIO_ERR_NODATA,
       0,
       {},
       {},
       {},
       {}},
  };
  for (const Case &c : cases) {
    for (const SetUpMode &m : kStatsModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      ASSERT_EQ(setUp(c.nOut, c.recs, m), c.rc);
      EXPECT_EQ(findings(d_), c.flags);
      float *means = reinterpret_cast<float *>(1), *weights = means, *aux = means;
      EXPECT_EQ(eDIOGetFCPtrs(d_, &means, &weights, &aux), DIO_OK);
      if (c.rc != DIO_OK) {
        // The flags of a failed Finish step go with the rest of the set-up.
        EXPECT_EQ(d_->flags, DIO_READ);
        EXPECT_EQ(means, nullptr);
        EXPECT_EQ(weights, nullptr);
        EXPECT_EQ(aux, nullptr);
        continue;
      }
      EXPECT_EQ(means, d_->outMean);
      EXPECT_EQ(weights, d_->outWeight);
      EXPECT_EQ(aux, d_->outAux);
      EXPECT_EQ(bitsOf(aux, nCls()), std::vector<uint32_t>(nCls(), 0u));
      if (!c.means.empty()) {
        EXPECT_EQ(bitsOf(means, nCls()), bitsOf(c.means));
      }
      if (!c.weights.empty()) {
        EXPECT_EQ(bitsOf(weights, nCls()), bitsOf(c.weights));
      }
      if (!c.mins.empty()) {
        EXPECT_EQ(bitsOf(d_->outMin, nCls()), bitsOf(c.mins));
      }
      if (!c.maxs.empty()) {
        EXPECT_EQ(bitsOf(d_->outMax, nCls()), bitsOf(c.maxs));
      }
    }
  }
}

TEST_F(StatsTest, NoOutputsSucceedWithoutCountedRecordsAndReportNoFindings) {
  for (const SetUpMode &m : kStatsModes) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(setUp(0, {rec(0x4, {}), rec(0x0, {})}, m), DIO_OK);
    EXPECT_EQ(d_->flags & kFindings, 0u);
    int32_t c = 9, p = 9, o = 9, s = 9;
    EXPECT_EQ(eDIOCheckFlags(d_, &c, &p, &o, &s), DIO_OK);
    EXPECT_EQ(std::vector<int32_t>({c, p, o, s}), std::vector<int32_t>(4, 0));
  }
}

TEST_F(StatsTest, RangeLimitsAreDoublesComparedWithSinglePrecisionData) {
  // The float nearest -0.1 lies below -0.1 and the float nearest 1.1 above
  // 1.1, so both already count as out of range; their neighbours towards
  // the range do not.
  ASSERT_LT(static_cast<double>(-0.1f), -0.1);
  ASSERT_GT(static_cast<double>(1.1f), 1.1);
  struct Limit {
    const char *name;
    float value;
    bool outOfRange;
  };
  const Limit limits[] = {
      {"minimum at the float nearest -0.1", -0.1f, true},
      {"minimum just above it", std::nextafter(-0.1f, 0.0f), false},
      {"maximum at the float nearest 1.1", 1.1f, true},
      {"maximum just below it", std::nextafter(1.1f, 0.0f), false},
  };
  for (const Limit &l : limits) {
    for (const SetUpMode &m : kStatsModes) {
      SCOPED_TRACE(std::string(l.name) + ", " + m.name);
      // Outside [0, 1], so the probability test fails and the range decides.
      ASSERT_EQ(setUp(1, counted({{l.value}, {1}, {0}, {0}}), m), DIO_OK);
      EXPECT_EQ(d_->flags & DIO_PROBS, 0u);
      const float mean = d_->outMean[0];
      const float expected = l.outOfRange ? 1.0f : balancedWeight(mean);
      EXPECT_EQ(testbytes::bits(d_->outWeight[0]), testbytes::bits(expected));
      if (!l.outOfRange) {
        EXPECT_NE(expected, 1.0f) << "the case must tell the rules apart";
      }
      EXPECT_EQ(testbytes::bits(d_->outWeight[1]), 0u) << "slot 1 keeps 0";
    }
  }
}

// With one output the complement's minimum and maximum are not kept: slot 1
// of outMin and outMax holds 0, and the header's formula gives them from
// slot 0 exactly (1 - x in single precision keeps the values' order).
TEST_F(StatsTest, OneOutputKeepsZeroAsTheComplementsMinimumAndMaximum) {
  const float tiny = std::nextafter(0.0f, 1.0f);
  const std::vector<std::vector<std::vector<float>>> cases = {
      {{0}, {1}, {1}},                            // a 0/1 target
      {{5}, {7}, {5}},                            // two classes above 1
      {{-3.5f}, {0.1f}, {1e-8f}, {2.75f}},        // a regression target
      {{tiny}, {1 - 1e-8f}, {0.3f}, {0.30000001f}},  // values whose complement rounds
  };
  for (const auto &outputs : cases) {
    for (const SetUpMode &m : kStatsModes) {
      SCOPED_TRACE(std::to_string(outputs[0][0]) + ", " + m.name);
      ASSERT_EQ(setUp(1, counted(outputs), m), DIO_OK);
      EXPECT_EQ(testbytes::bits(d_->outMin[1]), 0u);
      EXPECT_EQ(testbytes::bits(d_->outMax[1]), 0u);
      float lo = 1e30f, hi = -1e30f;
      for (const auto &x : outputs) {
        lo = std::min(lo, 1.0f - x[0]);
        hi = std::max(hi, 1.0f - x[0]);
      }
      EXPECT_EQ(1.0f - d_->outMax[0], lo);
      EXPECT_EQ(1.0f - d_->outMin[0], hi);
    }
  }
}

TEST_F(StatsTest, MeanAtTheFloatNearestOneMillionthCountsAsBelowIt) {
  const float tiny = 1e-6f;
  ASSERT_LT(static_cast<double>(tiny), 1e-6);
  const float above = std::nextafter(tiny, 1.0f);
  ASSERT_GT(static_cast<double>(above), 1e-6);
  for (const SetUpMode &m : kStatsModes) {
    SCOPED_TRACE(m.name);
    // Probability targets: inverse-mean weights refuse the slot.
    EXPECT_EQ(setUp(1, {rec(0x1, {tiny})}, m), DIO_ERR_ZEROFREQ);
    EXPECT_EQ(d_->flags, DIO_READ);
    EXPECT_EQ(setUp(1, {rec(0x1, {above})}, m), DIO_OK);
    EXPECT_EQ(testbytes::bits(d_->outMean[0]), testbytes::bits(above));

    // Without them (output 1 leaves [0, 1]) the slot just gets weight 1.
    ASSERT_EQ(setUp(2, {rec(0x1, {tiny, 5})}, m), DIO_OK);
    EXPECT_EQ(d_->flags & DIO_PROBS, 0u);
    EXPECT_EQ(testbytes::bits(d_->outWeight[0]), testbytes::bits(1.0f));
    ASSERT_EQ(setUp(2, {rec(0x1, {above, 5})}, m), DIO_OK);
    EXPECT_EQ(testbytes::bits(d_->outWeight[0]), testbytes::bits(balancedWeight(above)));
    EXPECT_NE(d_->outWeight[0], 1.0f);
  }
}

TEST_F(StatsTest, ProbabilitySumIsSinglePrecisionWithinOneMillionth) {
  const float below1 = std::ldexp(1.0f, -24);  // the float spacing just below 1
  const float above1 = std::ldexp(1.0f, -23);  // and just above it
  struct Sum {
    const char *name;
    std::vector<float> x;
    bool probs;
  };
  const std::vector<Sum> sums = {
      {"16 steps below 1 (9.5e-7)", {0.5f, 0.5f - 16 * below1}, true},
      {"17 steps below 1 (1.01e-6)", {0.5f, 0.5f - 17 * below1}, false},
      {"8 steps above 1 (9.5e-7)", {0.5f, 0.5f + 8 * above1}, true},
      {"9 steps above 1 (1.07e-6)", {0.5f, 0.5f + 9 * above1}, false},
      // Exactly 16 steps short, but each small addend rounds away in single
      // precision and the running sum stays 17 steps short.
      {"addends lost to single-precision rounding",
       {1.0f - 17 * below1, below1 / 4, below1 / 4, below1 / 4, below1 / 4},
       false},
  };
  for (const Sum &s : sums) {
    for (const SetUpMode &m : kStatsModes) {
      SCOPED_TRACE(std::string(s.name) + ", " + m.name);
      ASSERT_EQ(setUp(static_cast<int32_t>(s.x.size()), {rec(0x1, s.x)}, m), DIO_OK);
      EXPECT_EQ((d_->flags & DIO_PROBS) != 0, s.probs);
    }
  }
}

// A NaN fails the probability test (which its ordered comparisons alone
// would let it pass), spoils its output's mean, which DIO_NANMEAN says, and
// leaves the minimum, the maximum and the other outputs as they were; no
// weight is a NaN.
TEST_F(StatsTest, NotANumberFailsTheProbabilityTestAndSpoilsItsMean) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const SetUpMode &m : kStatsModes) {
    SCOPED_TRACE(m.name);
    // First, where it meets the start values of minimum and maximum, and
    // last, where no later value could overwrite what it spoiled.
    for (bool last : {false, true}) {
      SCOPED_TRACE(last ? "last" : "first");
      std::vector<std::vector<float>> outputs = {{0.25f, 0.75f}, {0.75f, 0.25f}, {0.5f, 0.5f}};
      outputs.insert(last ? outputs.end() : outputs.begin(), std::vector<float>{nan, 0.5f});
      ASSERT_EQ(setUp(2, counted(outputs), m), DIO_OK);
      EXPECT_EQ(d_->flags & (DIO_PROBS | DIO_CLASSES | DIO_NANMEAN | DIO_STATS), DIO_NANMEAN | DIO_STATS);
      EXPECT_EQ(d_->outMin[0], 0.25f);
      EXPECT_EQ(d_->outMax[0], 0.75f);
      EXPECT_TRUE(std::isnan(d_->outMean[0]));
      EXPECT_EQ(d_->outMean[1], 0.5f);
      EXPECT_EQ(d_->outMin[1], 0.25f);
      EXPECT_EQ(d_->outMax[1], 0.75f);
      EXPECT_EQ(d_->outWeight[0], 1.0f);  // no 0/1 target: a NaN is no value
      EXPECT_EQ(d_->outWeight[1], 1.0f);  // 2 x (1 - 0.5)
    }
  }
  // Both infinities in one output make its mean a NaN too; finite outputs
  // leave the bit clear.
  const float inf = std::numeric_limits<float>::infinity();
  ASSERT_EQ(setUp(2, counted({{inf, 0.5f}, {-inf, 0.25f}}), kStatsModes[0]), DIO_OK);
  EXPECT_TRUE(std::isnan(d_->outMean[0]));
  EXPECT_NE(d_->flags & DIO_NANMEAN, 0u);
  EXPECT_EQ(d_->outWeight[0], 1.0f);
  ASSERT_EQ(setUp(2, counted({{inf, 0.5f}, {0.5f, 0.25f}}), kStatsModes[0]), DIO_OK);
  EXPECT_EQ(d_->flags & DIO_NANMEAN, 0u);
}

TEST_F(StatsTest, CheckFlagsRefusesNullAndNotSetUpObjects) {
  int32_t c = 9, p = 9, o = 9, s = 9;
  EXPECT_EQ(eDIOCheckFlags(nullptr, &c, &p, &o, &s), DIO_ERR_NODATA);
  EXPECT_EQ(std::vector<int32_t>({c, p, o, s}), std::vector<int32_t>(4, 0));
  EXPECT_EQ(eDIOCheckFlags(nullptr, nullptr, nullptr, nullptr, nullptr), DIO_ERR_NODATA);

  doubles::fileBytes("ds") = testdata::fileFor(2, 1, counted({{0}, {1}}));
  h_ = mhDIOOpen("ds");
  ASSERT_NE(h_, 0u);
  d_ = testdata::objectOf(h_);
  c = p = o = s = 9;
  EXPECT_EQ(eDIOCheckFlags(d_, &c, &p, &o, &s), DIO_ERR_NODATA);
  EXPECT_EQ(std::vector<int32_t>({c, p, o, s}), std::vector<int32_t>(4, 0));

  ASSERT_EQ(eDIOSetUp(h_, 1, nullptr, 0), DIO_OK);
  c = p = o = s = 9;
  EXPECT_EQ(eDIOCheckFlags(d_, &c, nullptr, nullptr, &s), DIO_OK) << "null results are skipped";
  EXPECT_EQ(c, 1);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(eDIOCheckFlags(d_, nullptr, nullptr, nullptr, nullptr), DIO_OK);

  ASSERT_EQ(eDIOFree(h_), DIO_OK);
  c = p = o = s = 9;
  EXPECT_EQ(eDIOCheckFlags(d_, &c, &p, &o, &s), DIO_ERR_NODATA);
  EXPECT_EQ(std::vector<int32_t>({c, p, o, s}), std::vector<int32_t>(4, 0));
}

TEST_F(StatsTest, FcPointersAreNullUntilSetUpAndAfterFree) {
  doubles::fileBytes("ds") = testdata::fileFor(2, 1, counted({{0}, {1}}));
  h_ = mhDIOOpen("ds");
  ASSERT_NE(h_, 0u);
  d_ = testdata::objectOf(h_);
  float junk = 0;
  float *means = &junk, *weights = &junk, *aux = &junk;
  EXPECT_EQ(eDIOGetFCPtrs(d_, &means, &weights, &aux), DIO_OK);
  EXPECT_EQ(means, nullptr);
  EXPECT_EQ(weights, nullptr);
  EXPECT_EQ(aux, nullptr);

  ASSERT_EQ(eDIOSetUp(h_, 0, nullptr, 0), DIO_OK);
  EXPECT_EQ(eDIOGetFCPtrs(d_, &means, &weights, &aux), DIO_OK);
  ASSERT_NE(means, nullptr);
  EXPECT_EQ(bitsOf(means, 2), bitsOf({0.5f, 0.5f}));
  EXPECT_EQ(bitsOf(weights, 2), bitsOf({1.0f, 1.0f}));
  EXPECT_EQ(bitsOf(aux, 2), std::vector<uint32_t>(2, 0u));

  ASSERT_EQ(eDIOFree(h_), DIO_OK);
  EXPECT_EQ(eDIOGetFCPtrs(d_, &means, &weights, &aux), DIO_OK);
  EXPECT_EQ(means, nullptr);
  EXPECT_EQ(weights, nullptr);
  EXPECT_EQ(aux, nullptr);
}

}  // namespace
