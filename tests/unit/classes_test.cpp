// Class lookup on the doubles: the class of every record in each mode, the
// sets and IDs that have none, file-mode reads and the position cache, the
// pattern of a class, more classes than set-up's pattern index holds, and
// output vectors that are not finite.
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/support/setup_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"

using doubles::Op;
using testbytes::bits;
using testdata::Rec;

namespace {

const uint32_t kInput1[1] = {0x2};

const SetUpMode kClassModes[4] = {{"file", 0, nullptr},
                            {"memory", 1, nullptr},
                            {"packed, inputs 0 and 2", 1, kInputs0And2},
                            {"packed, input 1", 1, kInput1}};

Rec rec(uint32_t flag, uint32_t r, float out) {
  return Rec{flag, {10 * r, 10 * r + 1, 10 * r + 2}, {out}};
}

// The first record, of list 2 only, does not count: the first value of lists
// 0 and 1 is 1 (record 1), so 1 is class 0 and 0 is class 1.  0.5 never
// occurs in lists 0 and 1; record 5 is in no list.
const std::vector<Rec> &binary() {
  static const std::vector<Rec> recs = {rec(0x4, 0, 0.0f), rec(0x1, 1, 1.0f), rec(0x2, 2, 0.0f),
                                        rec(0x1, 3, 1.0f), rec(0x4, 4, 0.5f), rec(0x0, 5, 0.0f)};
  return recs;
}
const int32_t kBinaryClasses[6] = {1, 0, 1, 0, -1, 1};


// Records with these outputs, in lists 0 and 1 by turns.
std::vector<Rec> inListsZeroAndOne(const std::vector<std::vector<float>> &outputs) {
  std::vector<Rec> recs;
  for (size_t i = 0; i < outputs.size(); ++i) recs.push_back(Rec{i % 2 ? 0x2u : 0x1u, {1, 2, 3}, outputs[i]});
  return recs;
}

class ClassesTest : public DatasetTest {
 protected:
  // check(d, recs) of the set-up in each class mode of records with these
  // outputs in lists 0 and 1 (recs), traced by the case's name and the mode.
  template <typename Check>
  void inEachClassMode(const char *name, const std::vector<std::vector<float>> &outputs, Check check) {
    const std::vector<Rec> recs = inListsZeroAndOne(outputs);
    for (const SetUpMode &m : kClassModes) {
      SCOPED_TRACE(std::string(name) + ", " + m.name);
      DIO *d = setUp(testdata::fileFor(3, static_cast<int32_t>(outputs[0].size()), recs), m);
      ASSERT_NE(d, nullptr);
      check(d, recs);
    }
  }
};

TEST_F(ClassesTest, ClassesFollowTheFirstAppearanceInListsZeroAndOne) {
  for (const SetUpMode &m : kClassModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(testdata::fileFor(3, 1, binary()), m);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->flags & DIO_CLASSES);
    for (int32_t id = 0; id < 6; ++id)
      EXPECT_EQ(nDIOGetClass(d, id), kBinaryClasses[id]) << "ID " << id;

    float *p = nullptr;
    ASSERT_EQ(eDIODataByClass(d, 0, &p), DIO_OK);
    EXPECT_EQ(p, d->classTab->pattern);
    EXPECT_EQ(bits(p[0]), bits(1.0f));
    ASSERT_EQ(eDIODataByClass(d, 1, &p), DIO_OK);
    EXPECT_EQ(p, d->classTab->pattern + 1);
    EXPECT_EQ(bits(p[0]), bits(0.0f));
  }
}

TEST_F(ClassesTest, IdsDrawnFromTheListsMapToTheirClasses) {
  DIO *d = setUp(testdata::fileFor(3, 1, binary()), kModes[2]);
  ASSERT_NE(d, nullptr);
  int32_t ids[4];
  ASSERT_EQ(eDIODataChunk(d, 3, 3, ids), DIO_OK);  // list 3: 1, 3, 2
  EXPECT_EQ(nDIOGetClass(d, ids[0]), 0);
  EXPECT_EQ(nDIOGetClass(d, ids[1]), 0);
  EXPECT_EQ(nDIOGetClass(d, ids[2]), 1);
  ASSERT_EQ(eDIODataChunk(d, 2, 2, ids), DIO_OK);  // list 2: 0, 4
  EXPECT_EQ(nDIOGetClass(d, ids[0]), 1);
  EXPECT_EQ(nDIOGetClass(d, ids[1]), -1);
}

TEST_F(ClassesTest, NoClassForSetsThatAreNotClassificationSets) {
  // Three values among lists 0 and 1 overflow a table of two rows.
  const std::vector<Rec> three = {rec(0x1, 0, 0.0f), rec(0x2, 1, 1.0f), rec(0x1, 2, 0.5f)};
  for (const SetUpMode &m : kClassModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(testdata::fileFor(3, 1, three), m);
    ASSERT_NE(d, nullptr);
    ASSERT_FALSE(d->flags & DIO_CLASSES);
    doubles::clearFileCalls();
    for (int32_t id = 0; id < 3; ++id) EXPECT_EQ(nDIOGetClass(d, id), -1) << "ID " << id;
    EXPECT_TRUE(doubles::fileCalls().empty());
  }
}

TEST_F(ClassesTest, IdsOutsideTheRecordsHaveNoClassAndTouchNothing) {
  for (const SetUpMode &m : kClassModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(testdata::fileFor(3, 1, binary()), m);
    ASSERT_NE(d, nullptr);
    uint32_t buf[5];
    ASSERT_EQ(eDIOReadRec(lastHandle(), buf, 0), DIO_OK);
    const int32_t filePos = d->filePos;
    doubles::clearFileCalls();
    for (int32_t id : {-1, 6, INT32_MAX, INT32_MIN, 178956971}) {
      EXPECT_EQ(nDIOGetClass(d, id), -1) << "ID " << id;
    }
    EXPECT_TRUE(doubles::fileCalls().empty());
    EXPECT_EQ(d->filePos, filePos);
  }
}

TEST_F(ClassesTest, FileModeLookupReadsTheRecordAndMakesTheNextRecordReadSeek) {
  DIO *d = setUp(testdata::fileFor(3, 1, binary()), kModes[0]);
  ASSERT_NE(d, nullptr);
  uint32_t buf[5];
  ASSERT_EQ(eDIOReadRec(lastHandle(), buf, 1), DIO_OK);  // the descriptor at record 2
  doubles::clearFileCalls();
  EXPECT_EQ(nDIOGetClass(d, 4), -1);
  const auto &calls = doubles::fileCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::Seek);
  EXPECT_EQ(calls[0].a, 44 + 4 + 4 * 20);
  EXPECT_EQ(calls[0].b, XDIO_SEEK_SET);
  EXPECT_EQ(calls[1].op, Op::Read);
  EXPECT_EQ(calls[1].a, 16);
  EXPECT_EQ(d->filePos, 0);
  EXPECT_EQ(nDIOGetClass(d, 3), 0);

  doubles::clearFileCalls();
  ASSERT_EQ(eDIOReadRec(lastHandle(), buf, 2), DIO_OK);
  EXPECT_EQ(doubles::countSeeks(XDIO_SEEK_SET), 1);
  EXPECT_EQ(std::vector<uint32_t>(buf, buf + 5),
            (std::vector<uint32_t>{0x2, 20, 21, 22, bits(0.0f)}));
}

TEST_F(ClassesTest, ShortOrFailedReadGivesNoClass) {
  DIO *d = setUp(testdata::fileFor(3, 1, binary()), kModes[0]);
  ASSERT_NE(d, nullptr);
  // Record 0 first, so that scratch holds a record of class 1; a short read
  // of record 1 (class 0) must not report it as class 1.
  ASSERT_EQ(nDIOGetClass(d, 0), 1);
  for (int32_t result : {-1, 0, 8, 12, 15}) {
    SCOPED_TRACE(result);
    doubles::failNth(Op::Read, 1, result);
    EXPECT_EQ(nDIOGetClass(d, 1), -1);
    EXPECT_EQ(d->filePos, 0);
  }
  EXPECT_EQ(nDIOGetClass(d, 1), 0);
}

TEST_F(ClassesTest, UnusedRowsHoldMinusOneMillion) {
  // One value in lists 0 and 1: class 0 is 0.5, row 1 stays unused.
  const std::vector<Rec> one = {rec(0x1, 0, 0.5f), rec(0x2, 1, 0.5f), rec(0x4, 2, 1.0f)};
  DIO *d = setUp(testdata::fileFor(3, 1, one), kModes[1]);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->flags & DIO_CLASSES);
  EXPECT_EQ(nDIOGetClass(d, 0), 0);
  EXPECT_EQ(nDIOGetClass(d, 2), -1) << "an unused row matches nothing";
  float *p = nullptr;
  ASSERT_EQ(eDIODataByClass(d, 0, &p), DIO_OK);
  EXPECT_EQ(bits(p[0]), bits(0.5f));
  ASSERT_EQ(eDIODataByClass(d, 1, &p), DIO_OK);
  EXPECT_EQ(p, d->classTab->pattern + 1);
  EXPECT_EQ(bits(p[0]), bits(-1e6f));

  // Three outputs, two patterns: row 2 is -1e6 in every element.
  const std::vector<Rec> wide = {
      {0x1, {1}, {2, 0, 0}}, {0x2, {2}, {0, 2, 0}}, {0x1, {3}, {2, 0, 0}}};
  d = setUp(testdata::fileFor(1, 3, wide), kModes[0]);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->flags & DIO_CLASSES);
  EXPECT_EQ(nDIOGetClass(d, 1), 1);
  ASSERT_EQ(eDIODataByClass(d, 1, &p), DIO_OK);
  EXPECT_EQ(p, d->classTab->pattern + 3);
  EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{0, 2, 0}));
  ASSERT_EQ(eDIODataByClass(d, 2, &p), DIO_OK);
  EXPECT_EQ(std::vector<float>(p, p + 3), (std::vector<float>{-1e6f, -1e6f, -1e6f}));
}

TEST_F(ClassesTest, PatternOutsideAnInitialisedTableIsRefusedWithNull) {
  float dummy = 0;
  auto refused = [&dummy](DIO *d, int32_t k) {
    float *p = &dummy;
    const int32_t rc = eDIODataByClass(d, k, &p);
    EXPECT_EQ(p, nullptr) << "k " << k;
    return rc;
  };
  DIO *d = setUp(testdata::fileFor(3, 1, binary()), kModes[1]);
  ASSERT_NE(d, nullptr);
  for (int32_t k : {-1, 2, INT32_MAX, INT32_MIN})
    EXPECT_EQ(refused(d, k), DIO_ERR_ARG) << "k " << k;

  // No outputs: the table is created but never initialised.
  const std::vector<Rec> noOutputs = {{0x1, {1, 2}, {}}, {0x2, {3, 4}, {}}};
  DIO *bare = setUp(testdata::fileFor(2, 0, noOutputs), kModes[1]);
  ASSERT_NE(bare, nullptr);
  ASSERT_NE(bare->classTab, nullptr);
  EXPECT_EQ(bare->classTab->capacity, 0);
  for (int32_t k : {0, 1}) EXPECT_EQ(refused(bare, k), DIO_ERR_ARG);
  EXPECT_EQ(nDIOGetClass(bare, 0), -1);

  // Not set up: no table at all.
  MH fresh = open(testdata::fileFor(3, 1, binary()));
  ASSERT_NE(fresh, 0u);
  DIO *none = testdata::objectOf(fresh);
  EXPECT_EQ(refused(none, 0), DIO_ERR_ARG);
  EXPECT_EQ(nDIOGetClass(none, 0), -1);
  ASSERT_EQ(eDIOFree(handles_[0]), DIO_OK);
  EXPECT_EQ(refused(d, 0), DIO_ERR_ARG);
  EXPECT_EQ(nDIOGetClass(d, 0), -1);
}

// Set-up's index of exact patterns holds 512 rows in 1024 slots; the classes
// past it are found by the scan alone, and past 1024 a table without that
// limit would have no free slot left.  Class i is the i-th to appear, every
// class appears twice, and the second round runs in the opposite order.
TEST_F(ClassesTest, MoreClassesThanThePatternIndexHoldsKeepOrderCountsAndLookups) {
  const struct {
    const char *name;
    int32_t n;
    bool oneHot;  // otherwise 2 at the class's element and 1 at the next
    uint32_t findings;
  } cases[] = {
      {"513 one-hot codes", 513, true, DIO_CLASSES | DIO_PROBS | DIO_ONEHOT},
      {"1100 patterns that are not probabilities", 1100, false, DIO_CLASSES},
  };
  for (const auto &c : cases) {
    const auto code = [&c](int32_t k) {
      std::vector<float> x(static_cast<size_t>(c.n), 0.0f);
      x[static_cast<size_t>(k)] = c.oneHot ? 1.0f : 2.0f;
      if (!c.oneHot) x[static_cast<size_t>((k + 1) % c.n)] = 1.0f;
      return x;
    };
    // The code that appears i-th: 7 and n share no factor.
    const auto codeOf = [&c](int32_t i) { return (i * 7 + 3) % c.n; };
    std::vector<Rec> recs;
    std::vector<int32_t> classOf;
    for (int32_t i = 0; i < c.n; ++i) {
      recs.push_back(Rec{i % 2 ? 0x2u : 0x1u, {1, 2, 3}, code(codeOf(i))});
      classOf.push_back(i);
    }
    for (int32_t i = c.n - 1; i >= 0; --i) {
      recs.push_back(Rec{0x3, {4, 5, 6}, code(codeOf(i))});
      classOf.push_back(i);
    }
    const std::vector<uint8_t> file = testdata::fileFor(3, c.n, recs);
    for (const SetUpMode &m : kModes) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      DIO *d = setUp(file, m);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->flags & (DIO_CLASSES | DIO_PROBS | DIO_ONEHOT), c.findings);
      const DIOClassTab *tab = d->classTab;
      ASSERT_EQ(tab->nClasses, c.n);
      EXPECT_EQ(tab->nTotal, 2 * c.n);
      EXPECT_EQ(std::vector<int32_t>(tab->count, tab->count + c.n), std::vector<int32_t>(c.n, 2));
      for (int32_t i = 0; i < c.n; ++i) {
        float *p = nullptr;
        ASSERT_EQ(eDIODataByClass(d, i, &p), DIO_OK);
        ASSERT_EQ(std::vector<float>(p, p + c.n), code(codeOf(i))) << "class " << i;
      }
      std::vector<int32_t> got;
      for (int32_t id = 0; id < 2 * c.n; ++id) got.push_back(nDIOGetClass(d, id));
      EXPECT_EQ(got, classOf);
      EXPECT_EQ(eDIOFree(lastHandle()), DIO_OK);
    }
  }
}

// A vector holding an infinity matches no stored pattern, not even one with
// its own bits: each such vector of lists 0 and 1 takes a row while there is
// one (and overflows the table when there is none), and a lookup of its
// record finds no class.  Ordinary vectors before and after keep theirs.
TEST_F(ClassesTest, InfiniteVectorsTakeRowsOfTheirOwnAndFindNoClass) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char *name;
    std::vector<std::vector<float>> outputs;
    uint32_t findings;
    int32_t nClasses;
    std::vector<size_t> rowFrom;   // the record whose vector each row took
    std::vector<int32_t> counts;   // of each row of the table
    std::vector<int32_t> classes;  // of each record
  } cases[] = {
      {"an infinity at the largest element, twice",
       {{2, 0, 0}, {inf, 0, 0}, {inf, 0, 0}, {2, 0, 0}},
       DIO_CLASSES, 3, {0, 1, 2}, {2, 1, 1}, {0, -1, -1, 0}},
      {"minus infinity beside the largest element",
       {{0, 2, 0}, {0, 2, -inf}, {0, 2, 0}},
       DIO_CLASSES, 2, {0, 1}, {2, 1, 0}, {0, -1, 0}},
  };
  for (const auto &c : cases) {
    const int32_t nOut = static_cast<int32_t>(c.outputs[0].size());
    inEachClassMode(c.name, c.outputs, [&](DIO *d, const std::vector<Rec> &recs) {
      EXPECT_EQ(d->flags & (DIO_CLASSES | DIO_PROBS | DIO_ONEHOT | DIO_NANMEAN), c.findings);
      const DIOClassTab *tab = d->classTab;
      EXPECT_EQ(tab->nClasses, c.nClasses);
      EXPECT_EQ(std::vector<int32_t>(tab->count, tab->count + tab->capacity), c.counts);
      // Each row holds, bit for bit, the vector of the record that took it.
      std::vector<uint32_t> rows, want;
      for (int32_t k = 0; k < c.nClasses * nOut; ++k) rows.push_back(bits(tab->pattern[k]));
      for (size_t r : c.rowFrom)
        for (float f : c.outputs[r]) want.push_back(bits(f));
      EXPECT_EQ(rows, want);
      std::vector<int32_t> got;
      for (int32_t id = 0; id < static_cast<int32_t>(recs.size()); ++id) got.push_back(nDIOGetClass(d, id));
      EXPECT_EQ(got, c.classes);
    });
  }
}

// A vector holding a NaN is no class, no probability vector and no one-hot
// code: the first one in lists 0 and 1 ends the classes (the table keeps
// the rows found before it and takes nothing after, not even the vector
// itself), and the probability test fails.  Its output's mean is a NaN,
// which DIO_NANMEAN says; that slot's weight is 1, the others' as usual.
TEST_F(ClassesTest, AVectorHoldingANaNIsNoClassAndNoProbability) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char *name;
    std::vector<std::vector<float>> outputs;
    int32_t nClasses;              // rows stored before the NaN
    std::vector<int32_t> counts;   // of each row of the table
    std::vector<float> weights;    // nCls
    std::vector<bool> nanMeans;    // nCls
  } cases[] = {
      // Probability vectors but for the NaN, which once passed both tests.
      {"a NaN where a one-hot code has a 0",
       {{1, 0, 0}, {0, 1, 0}, {0, 1, nan}, {1, 0, 0}, {0, 1, 0}},
       2, {1, 1, 0}, {1.2f, 0.8f, 1}, {false, false, true}},
      {"the same NaN bits again",
       {{2, 0, 0}, {0, 2, nan}, {0, 2, nan}, {2, 0, 0}},
       1, {1, 0, 0}, {1, 1, 1}, {false, false, true}},
      {"a NaN first",
       {{nan, 0, 1}, {1, 0, 0}, {0, 0, 1}},
       0, {0, 0, 0}, {1, 1, 2.0f / 3}, {true, false, false}},
      // One output: the NaN would have been the second of two values; slot
      // 1, its complement, is a NaN as well.
      {"one output, 1 then NaN", {{1}, {nan}, {1}}, 1, {1, 0}, {1, 0}, {true, true}},
  };
  for (const auto &c : cases) {
    inEachClassMode(c.name, c.outputs, [&](DIO *d, const std::vector<Rec> &recs) {
      EXPECT_EQ(d->flags & (DIO_CLASSES | DIO_PROBS | DIO_ONEHOT | DIO_STATS | DIO_NANMEAN),
                DIO_STATS | DIO_NANMEAN);
      int32_t classes = 9, probs = 9, onehot = 9;
      ASSERT_EQ(eDIOCheckFlags(d, &classes, &probs, &onehot, nullptr), DIO_OK);
      EXPECT_EQ(classes + probs + onehot, 0);
      const DIOClassTab *tab = d->classTab;
      EXPECT_EQ(tab->nClasses, c.nClasses);
      EXPECT_EQ(std::vector<int32_t>(tab->count, tab->count + tab->capacity), c.counts);
      for (int32_t id = 0; id < static_cast<int32_t>(recs.size()); ++id) EXPECT_EQ(nDIOGetClass(d, id), -1) << id;
      float *means, *weights, *aux;
      eDIOGetFCPtrs(d, &means, &weights, &aux);
      for (size_t k = 0; k < c.weights.size(); ++k) {
        EXPECT_FLOAT_EQ(weights[k], c.weights[k]) << "slot " << k;
        EXPECT_EQ(std::isnan(means[k]), c.nanMeans[k]) << "slot " << k;
      }
    });
  }
}

}  // namespace
