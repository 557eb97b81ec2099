// Findings of a set split from one file, against set-up of the whole file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/merge.h"
#include "host/qorv_parm.h"
#include "tests/set/failing_new.h"
#include "tests/support/temp_dir.h"

namespace {

using dtio_set::Findings;
using dtio_set::ShardView;

// Cuts one generated record list into shard files in several ways and checks that merging the
// shards' findings gives what set-up of the uncut file gives. Each Case supplies a generator, its
// cuts and the expected result; MergeTest opens the whole file once, then for each cut writes the
// shards, opens them in rotating modes and passes them as views to mergeFindings. Successful
// findings go through expectWholeFile, doubleMeans and the class-map checks, and the cut results
// are finally compared with one another. Datasets must stay open while views point at them.
struct Rec {
  uint32_t flags;
  std::vector<float> out;
};

struct Case {
  const char *name;
  int32_t nOut;
  std::function<std::vector<Rec>()> records;
  // The test adds these sizes up without checking them, so a sum beyond the record count would
  // make writeFile index past the list. The splits of one case also need different shard counts,
  // as the count goes into the file names.
  std::vector<std::vector<int32_t>> splits;  // shard sizes, summing to the record count
  int32_t expected;                          // the whole file's set-up result
};

constexpr int32_t kNIn = 3;

// Flags that put records in lists 0, 1, both, 2 alone or none.
// Half of them count, so that 128 records give 64 and dyadic outputs exact
// float means.
uint32_t flagOf(int r) {
  static const uint32_t kCycle[] = {1, 4, 3, 0, 2, 4, 5, 0};
  return kCycle[r % 8];
}

// Writes the records from `from` up to but not including `to`, each as a row of 32-bit words:
// flags, inputs, then outputs copied bit for bit. Inputs derive from the index in the full list,
// so record 30 holds 300, 301 and 302 both in the whole file and at the start of a shard.
void writeFile(const std::string &path, int32_t nOut, const std::vector<Rec> &recs, size_t from, size_t to) {
  MH h = mhDIONew(path.c_str(), kNIn, nOut, 7, 1);
  ASSERT_NE(h, 0u);
  for (size_t r = from; r < to; ++r) {
    std::vector<uint32_t> buf(1 + kNIn + static_cast<size_t>(nOut));
    buf[0] = recs[r].flags;
    for (int i = 0; i < kNIn; ++i) buf[1 + i] = static_cast<uint32_t>(r * 10 + i);
    for (int32_t k = 0; k < nOut; ++k) std::memcpy(&buf[1 + kNIn + k], &recs[r].out[k], 4);
    ASSERT_EQ(eDIOWriteRec(h, buf.data(), 0, -1), DIO_OK);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

// Compares bit patterns, so 0.0 and -0.0 differ and no rounding is tolerated. NaNs are matched
// first because their bits may differ.
bool sameFloat(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  uint32_t x, y;
  std::memcpy(&x, &a, 4);
  std::memcpy(&y, &b, 4);
  return x == y;
}

void expectSameFloats(const std::vector<float> &got, const float *want, size_t n, const char *what) {
  // A size mismatch leaves the helper here, which keeps the loop from indexing past got.
  ASSERT_EQ(got.size(), n) << what;
  for (size_t k = 0; k < n; ++k) EXPECT_TRUE(sameFloat(got[k], want[k])) << what << "[" << k << "]: " << got[k] << " vs " << want[k];
}

// An opened and set-up dataset, closed at the end.
struct Opened {
  MH h = 0;
  DIO *dio = nullptr;
  // Keeps this error when the open fails, so a check of rc notices it although set-up never ran.
  int32_t rc = DIO_ERR_ARG;
  Opened(const std::string &path, int mode, uint64_t *word) {
    h = mhDIOOpen(path.c_str());
    if (h == 0) return;
    dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
    static const uint32_t kFirstInput[1] = {1u};
    rc = eDIOSetUp(h, mode == 0 ? 0 : 1, mode == 2 ? kFirstInput : nullptr,
                   static_cast<uint64_t>(reinterpret_cast<uintptr_t>(word)));
  }
  ~Opened() {
    if (h != 0) eDIOClose(h);
  }
  // The destructor closes h, so a copy would close the same dataset twice.
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
};

// The whole file's findings, in the merge's form.
void expectWholeFile(const Findings &f, DIO *whole, bool meansToo) {
  int32_t c, p, o, s;
  ASSERT_EQ(eDIOCheckFlags(whole, &c, &p, &o, &s), DIO_OK);
  EXPECT_EQ(f.classes, c != 0);
  EXPECT_EQ(f.probs, p != 0);
  EXPECT_EQ(f.onehot, o != 0);
  EXPECT_EQ(f.stats, s != 0);
  EXPECT_EQ(f.nanMean, (whole->flags & DIO_NANMEAN) != 0);
  const int32_t nOut = whole->hdr.nOut;
  const size_t nCls = static_cast<size_t>(nOut == 1 ? 2 : nOut);
  EXPECT_EQ(f.nOut, nOut);
  EXPECT_EQ(f.nCls, static_cast<int32_t>(nCls));
  float *means, *weights, *aux;
  eDIOGetFCPtrs(whole, &means, &weights, &aux);
  if (meansToo) expectSameFloats(f.mean, means, nCls, "mean");
  expectSameFloats(f.weight, weights, nCls, "weight");
  expectSameFloats(f.aux, aux, nCls, "aux");
  expectSameFloats(f.min, whole->outMin, nCls, "min");
  expectSameFloats(f.max, whole->outMax, nCls, "max");
  const DIOClassTab *tab = whole->classTab;
  const int32_t n = (tab != nullptr && tab->capacity > 0) ? tab->nClasses : 0;
  ASSERT_EQ(f.nClasses, n);
  expectSameFloats(f.patterns, tab->pattern, static_cast<size_t>(n) * nOut, "pattern");
  ASSERT_EQ(f.counts.size(), static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(f.counts[i], tab->count[i]) << "count " << i;
}

void expectSameFindings(const Findings &a, const Findings &b) {
  EXPECT_EQ(std::vector<bool>({a.classes, a.probs, a.onehot, a.stats}),
            std::vector<bool>({b.classes, b.probs, b.onehot, b.stats}));
  EXPECT_EQ(a.nCls, b.nCls);
  expectSameFloats(a.mean, b.mean.data(), b.mean.size(), "mean");
  expectSameFloats(a.weight, b.weight.data(), b.weight.size(), "weight");
  expectSameFloats(a.aux, b.aux.data(), b.aux.size(), "aux");
  expectSameFloats(a.min, b.min.data(), b.min.size(), "min");
  expectSameFloats(a.max, b.max.data(), b.max.size(), "max");
  EXPECT_EQ(a.nClasses, b.nClasses);
  expectSameFloats(a.patterns, b.patterns.data(), b.patterns.size(), "pattern");
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.classMap, b.classMap);
}

// Means as a double sum over the records of lists 0 and 1, rounded once.
std::vector<float> doubleMeans(const std::vector<Rec> &recs, int32_t nOut) {
  std::vector<double> sum(static_cast<size_t>(nOut), 0.0);
  int64_t n = 0;
  for (const Rec &r : recs) {
    // A record in both lists has both bits set and is still counted once.
    if (!(r.flags & 3u)) continue;
    ++n;
    for (int32_t k = 0; k < nOut; ++k) sum[k] += r.out[k];
  }
  std::vector<float> m(static_cast<size_t>(nOut == 1 ? 2 : nOut), 0.0f);
  for (int32_t k = 0; k < nOut; ++k) m[k] = static_cast<float>(sum[k] / static_cast<double>(n));
  // The second mean is the complement of the rounded first. In oneOutput 16 of the 64 counted
  // records hold 1, which gives 0.25 and 0.75.
  if (nOut == 1) m[1] = 1.0f - m[0];
  return m;
}

std::vector<Rec> oneHotLateClass() {
  // Class [0,0,1] only in the last 32 records.
  std::vector<Rec> v;
  for (int r = 0; r < 128; ++r) {
    std::vector<float> out(3, 0.0f);
    // Before record 96 the class changes every three records: 0 to 2 give class 0, 3 to 5 class 1,
    // 6 to 8 class 0 again.
    out[r >= 96 ? 2 : (r * 7 / 3) % 2] = 1.0f;
    v.push_back({flagOf(r), out});
  }
  return v;
}

std::vector<Rec> oneOutput() {
  std::vector<Rec> v;
  for (int r = 0; r < 128; ++r) v.push_back({flagOf(r), {(r / 8) % 4 == 0 ? 1.0f : 0.0f}});
  return v;
}

std::vector<Rec> noOutputs() {
  std::vector<Rec> v;
  for (int r = 0; r < 20; ++r) v.push_back({flagOf(r), {}});
  return v;
}

// Soft two-class probabilities in four blocks of one pattern each: a shard
// spanning at most two blocks is a classification set, the whole is not.
std::vector<Rec> probabilityBlocks() {
  static const float kFirst[4] = {0.25f, 0.75f, 0.125f, 0.5f};
  std::vector<Rec> v;
  for (int r = 0; r < 64; ++r) {
    const float a = kFirst[r / 16];
    v.push_back({r % 5 == 0 ? 3u : 1u, {a, 1.0f - a}});
  }
  return v;
}

// Outputs outside 0..1 with inexact means, one of them NaN once.
std::vector<Rec> regression() {
  std::vector<Rec> v;
  uint32_t z = 12345;
  for (int r = 0; r < 97; ++r) {
    z = z * 1103515245u + 12345u;
    const float a = static_cast<float>(z >> 8) / 1677721.7f - 3.0f;
    const float b = static_cast<float>((z >> 4) & 1023) * 0.013f - 2.5f;
    // Record 41 gets flag 4 from flagOf, as 41 % 8 is 1, so the NaN lies in list 2 and doubleMeans
    // passes over it.
    v.push_back({flagOf(r), {a, b, r == 41 ? NAN : 0.3f * static_cast<float>(r % 3)}});
  }
  return v;
}

// Three one-hot classes, one of them only in list 2: -167.
std::vector<Rec> zeroFrequency() {
  std::vector<Rec> v;
  for (int r = 0; r < 30; ++r) {
    std::vector<float> out(3, 0.0f);
    out[r % 3] = 1.0f;
    v.push_back({r % 3 == 2 ? 4u : 1u, out});
  }
  return v;
}

const Case kCases[] = {
    {"one-hot, class first seen late", 3, oneHotLateClass, {{128}, {30, 98}, {10, 85, 33}, {1, 63, 30, 4, 30}}, 0},
    {"one output", 1, oneOutput, {{128}, {5, 123}, {40, 1, 87}, {14, 14, 4, 46, 50}}, 0},
    {"no outputs", 0, noOutputs, {{20}, {1, 19}, {7, 7, 6}}, 0},
    // the 3-way split has shards within capacity whose union is not
    {"probabilities beyond capacity", 2, probabilityBlocks, {{64}, {32, 32}, {20, 28, 16}, {16, 16, 16, 8, 8}}, 0},
    {"regression with NaN", 3, regression, {{97}, {50, 47}, {13, 60, 24}, {20, 20, 20, 20, 17}}, 0},
    {"zero frequency", 3, zeroFrequency, {{30}, {10, 20}, {5, 5, 20}}, DIO_ERR_ZEROFREQ},
};

class MergeTest : public ::testing::TestWithParam<Case> {
 protected:
  TempDir tmp_;
  uint64_t word_ = 99;
};

TEST_P(MergeTest, SplitFileAgreesWithWholeFile) {
  const Case &c = GetParam();
  const std::vector<Rec> recs = c.records();
  writeFile(tmp_.path("whole.dio"), c.nOut, recs, 0, recs.size());
  Opened whole(tmp_.path("whole.dio"), 1, &word_);
  ASSERT_EQ(whole.rc, c.expected);
  std::vector<Findings> merged;
  bool sawUnlisted = false;
  for (const std::vector<int32_t> &split : c.splits) {
    SCOPED_TRACE(std::to_string(split.size()) + " shards");
    std::vector<std::unique_ptr<Opened>> shards;
    std::vector<ShardView> views;
    size_t from = 0;
    bool eachClasses = true;
    for (size_t k = 0; k < split.size(); ++k) {
      const std::string p = tmp_.path("s" + std::to_string(split.size()) + "_" + std::to_string(k) + ".dio");
      writeFile(p, c.nOut, recs, from, from + split[k]);
      shards.push_back(std::make_unique<Opened>(p, static_cast<int>(k % 3), &word_));
      DIO *dio = shards.back()->dio;
      if (shards.back()->rc == DIO_OK) {
        int32_t cl = 0;
        eDIOCheckFlags(dio, &cl, nullptr, nullptr, nullptr);
        eachClasses = eachClasses && cl != 0;
        if (k == 0) {
          ASSERT_EQ(eDIORewind(dio, 0, 1), DIO_OK);  // a shuffled list 0 changes nothing
        }
      } else {
        // -130 (no record of lists 0 and 1) or -167 (a class missing here):
        // passed not set up
        ASSERT_TRUE(shards.back()->rc == DIO_ERR_NODATA || shards.back()->rc == DIO_ERR_ZEROFREQ) << shards.back()->rc;
        sawUnlisted = true;
      }
      views.push_back({dio, static_cast<int64_t>(from), split[k]});
      from += split[k];
    }
    Findings f;
    std::string why;
    const int32_t rc = dtio_set::mergeFindings(views, f, why);
    ASSERT_EQ(rc, c.expected) << why;
    if (split.size() > 1 && c.nOut > 0) {
      // Fed the records as the shards' set-ups read them, the merge reads
      // none back and gives the same, bit for bit.
      dtio_set::MergeFeed feed(c.nOut);
      for (const Rec &r : recs)
        if (r.flags & 3u) feed.record(r.out.data());
      Findings fed;
      std::string whyFed;
      ASSERT_EQ(dtio_set::mergeFed(views, feed, fed, whyFed), rc) << whyFed;
      EXPECT_EQ(whyFed, why);
      expectSameFindings(fed, f);
    }
    if (rc != DIO_OK) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    expectWholeFile(f, whole.dio, split.size() == 1);
    if (split.size() > 1 && c.nOut > 0) {
      const std::vector<float> want = doubleMeans(recs, c.nOut);
      expectSameFloats(f.mean, want.data(), want.size(), "double mean");
      merged.push_back(f);
    }
    if (std::string(c.name) == "probabilities beyond capacity" && split.size() == 3) {
      EXPECT_TRUE(eachClasses);
      EXPECT_FALSE(f.classes);
    }
    // Each shard's classes map onto the merged patterns.
    ASSERT_EQ(f.classMap.size(), split.size());
    for (size_t k = 0; k < split.size(); ++k) {
      const DIOClassTab *own = shards[k]->rc == DIO_OK ? views[k].dio->classTab : nullptr;
      const int32_t n = own != nullptr && own->capacity > 0 ? own->nClasses : 0;
      ASSERT_EQ(f.classMap[k].size(), static_cast<size_t>(n));
      if (shards[k]->rc != DIO_OK && f.classes) {
        // its records by their outputs
        for (size_t r = static_cast<size_t>(views[k].firstId); r < static_cast<size_t>(views[k].firstId + split[k]); ++r)
          if (recs[r].flags & 3u) {
            EXPECT_GE(dtio_set::mergedClassOf(f, recs[r].out.data()), 0);
          }
      }
      for (int32_t i = 0; i < n; ++i) {
        const int32_t m = f.classMap[k][i];
        if (!f.classes) {
          EXPECT_EQ(m, -1);
          continue;
        }
        ASSERT_GE(m, 0);
        ASSERT_LT(m, f.nClasses);
        for (int32_t e = 0; e < c.nOut; ++e)
          EXPECT_TRUE(sameFloat(f.patterns[static_cast<size_t>(m) * c.nOut + e], own->pattern[i * c.nOut + e]));
      }
    }
  }
  if (std::string(c.name) == "one-hot, class first seen late") {
    EXPECT_TRUE(sawUnlisted);
  }
  // The merge does not depend on where the file was cut.
  for (size_t i = 1; i < merged.size(); ++i) {
    expectSameFloats(merged[i].mean, merged[0].mean.data(), merged[0].mean.size(), "mean across splits");
    expectSameFloats(merged[i].weight, merged[0].weight.data(), merged[0].weight.size(), "weight across splits");
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, MergeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                           // Test names may hold only letters, digits and underscores, so "one
                           // output" becomes "one_output". Case names must stay distinct after
                           // this replacement.
                           std::string n = i.param.name;
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(MergeErrors, BadShardsAreRefusedByIndex) {
  TempDir tmp;
  uint64_t word = 1;
  std::vector<Rec> a = oneOutput();
  writeFile(tmp.path("a.dio"), 1, a, 0, a.size());
  std::vector<Rec> b = oneHotLateClass();
  writeFile(tmp.path("b.dio"), 3, b, 0, b.size());
  Opened x(tmp.path("a.dio"), 1, &word), y(tmp.path("b.dio"), 0, &word);
  ASSERT_EQ(x.rc, DIO_OK);
  ASSERT_EQ(y.rc, DIO_OK);
  Findings f;
  std::string why;
  EXPECT_EQ(dtio_set::mergeFindings({}, f, why), DIO_ERR_ARG);
  EXPECT_EQ(dtio_set::mergeFindings({{x.dio, 0, 72}, {y.dio, 72, 80}}, f, why), DIO_ERR_ARG);
  EXPECT_NE(why.find("shard 1"), std::string::npos) << why;
  EXPECT_EQ(dtio_set::mergeFindings({{x.dio, 0, 72}, {nullptr, 72, 0}}, f, why), DIO_ERR_ARG);
  std::vector<Rec> none(10, Rec{4u, {0.5f}});  // list 2 only
  writeFile(tmp.path("c.dio"), 1, none, 0, none.size());
  Opened z(tmp.path("c.dio"), 0, &word);
  ASSERT_EQ(z.rc, DIO_ERR_NODATA);
  EXPECT_EQ(dtio_set::mergeFindings({{z.dio, 0, 10}, {z.dio, 10, 10}}, f, why), DIO_ERR_NODATA);
  EXPECT_EQ(f.nClasses, 0);
  EXPECT_TRUE(f.mean.empty());
  dtio_set::MergeFeed other(3);  // fed for three outputs, merged for one
  other.record(b[0].out.data());
  EXPECT_EQ(dtio_set::mergeFed({{x.dio, 0, 72}, {x.dio, 72, 72}}, other, f, why), DIO_ERR_ARG);
}

std::string writtenFile(TempDir &tmp, const std::string &name, int32_t nOut, const std::vector<Rec> &recs,
                        size_t from, size_t to) {
  const std::string path = tmp.path(name);
  writeFile(path, nOut, recs, from, to);
  return path;
}

// Records [from, to) of recs as the shard file name in tmp, set up in mode
// (0 file, 1 memory) with opened.rc the set-up's result, and its view (first
// ID from).
struct Shard {
  Shard(TempDir &tmp, const std::string &name, int32_t nOut, const std::vector<Rec> &recs, size_t from, size_t to,
        int mode, uint64_t *word)
      : path(writtenFile(tmp, name, nOut, recs, from, to)),
        opened(path, mode, word),
        view{opened.dio, static_cast<int64_t>(from), static_cast<int64_t>(to - from)} {}
  std::string path;
  Opened opened;
  ShardView view;
};

// Shards with records in list 1 only: counted as list 0's would be.
TEST(MergeErrors, RecordsOfListOneAloneAreCounted) {
  TempDir tmp;
  uint64_t word = 1;
  std::vector<Rec> recs = oneHotLateClass();
  for (Rec &r : recs) r.flags = DIO_REC_SET1;
  Shard whole(tmp, "whole.dio", 3, recs, 0, recs.size(), 1, &word);
  ASSERT_EQ(whole.opened.rc, DIO_OK);
  Shard a(tmp, "a.dio", 3, recs, 0, 96, 0, &word), b(tmp, "b.dio", 3, recs, 96, recs.size(), 1, &word);
  ASSERT_EQ(a.opened.rc, DIO_ERR_ZEROFREQ);  // without the late class: read by position
  ASSERT_EQ(b.opened.rc, DIO_ERR_ZEROFREQ);  // the late class alone
  Findings f;
  std::string why;
  ASSERT_EQ(dtio_set::mergeFindings({a.view, b.view}, f, why), DIO_OK) << why;
  expectWholeFile(f, whole.opened.dio, false);
  Shard c(tmp, "c.dio", 3, recs, 0, 100, 1, &word), d(tmp, "d.dio", 3, recs, 100, recs.size(), 0, &word);
  ASSERT_EQ(c.opened.rc, DIO_OK);  // read by its lists
  ASSERT_EQ(d.opened.rc, DIO_ERR_ZEROFREQ);
  ASSERT_EQ(dtio_set::mergeFindings({c.view, d.view}, f, why), DIO_OK) << why;
  expectWholeFile(f, whole.opened.dio, false);
}

// A record that cannot be read back during the merge (its shard cut short
// after its set-up) fails the merge with the core's code, naming the shard
// and the record, and leaves no findings: in a shard read by its lists, and
// in one read by position (its own set-up failed: its output is 0
// throughout).
TEST(MergeErrors, ARecordThatCannotBeReadFailsTheMerge) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows keeps a file open for reading from being cut short";
#endif
  TempDir tmp;
  uint64_t word = 1;
  std::vector<Rec> recs = oneOutput();
  Shard a(tmp, "a.dio", 1, recs, 0, 64, 1, &word), b(tmp, "b.dio", 1, recs, 64, recs.size(), 0, &word),
      c(tmp, "c.dio", 1, recs, 16, 32, 0, &word);
  ASSERT_EQ(a.opened.rc, DIO_OK);
  ASSERT_EQ(b.opened.rc, DIO_OK);
  ASSERT_EQ(c.opened.rc, DIO_ERR_ZEROFREQ);
  const int64_t recordBytes = 4 * (1 + kNIn + 1);
  const struct {
    const Shard &cut;
    int64_t keep;  // bytes of the shard kept
    const char *why;
  } cases[] = {
      // Records 0 and 1 stay; record 2 is the first of lists 0 and 1 after them.
      {b, 44 + 2 * recordBytes, "shard 1: record 2 could not be read"},
      {c, 44 + 5 * recordBytes + 3, "shard 1: record 5 could not be read"},
  };
  for (const auto &k : cases) {
    Findings f;
    std::string why;
    ASSERT_EQ(dtio_set::mergeFindings({a.view, k.cut.view}, f, why), DIO_OK) << why;
    std::filesystem::resize_file(k.cut.path, static_cast<uintmax_t>(k.keep));
    EXPECT_EQ(dtio_set::mergeFindings({a.view, k.cut.view}, f, why), DIO_ERR_READ);
    EXPECT_EQ(why, k.why);
    EXPECT_FALSE(f.stats);
    EXPECT_TRUE(f.mean.empty() && f.classMap.empty());
  }
}

// A set whose outputs are no classes has no class for any output, not even
// for a pattern its table took before it overflowed.
TEST(MergeErrors, NoClassOfASetWithoutClasses) {
  TempDir tmp;
  uint64_t word = 1;
  std::vector<Rec> recs = probabilityBlocks();  // four patterns, two slots
  Shard a(tmp, "a.dio", 2, recs, 0, 32, 1, &word), b(tmp, "b.dio", 2, recs, 32, recs.size(), 0, &word),
      whole(tmp, "whole.dio", 2, recs, 0, recs.size(), 0, &word);
  for (const std::vector<ShardView> &views : {std::vector<ShardView>{a.view, b.view}, {whole.view}}) {
    SCOPED_TRACE(views.size());
    Findings f;
    std::string why;
    ASSERT_EQ(dtio_set::mergeFindings(views, f, why), DIO_OK) << why;
    ASSERT_FALSE(f.classes);
    ASSERT_EQ(f.nClasses, 2);  // the rows taken before the third pattern
    for (int32_t i = 0; i < f.nClasses; ++i) EXPECT_EQ(dtio_set::mergedClassOf(f, &f.patterns[2 * i]), -1) << i;
    EXPECT_EQ(dtio_set::mergedClassOf(f, recs[0].out.data()), -1);
  }
}

// Every allocation of the merge failing in turn: -3 with a message, no
// findings left; then the merge that succeeds.
TEST(MergeErrors, OutOfMemoryIsAnErrorWithAMessage) {
  TempDir tmp;
  uint64_t word = 1;
  std::vector<Rec> recs = oneHotLateClass();
  Shard a(tmp, "a.dio", 3, recs, 0, 40, 0, &word), b(tmp, "b.dio", 3, recs, 40, recs.size(), 1, &word);
  ASSERT_EQ(a.opened.rc, DIO_ERR_ZEROFREQ);  // by position
  ASSERT_EQ(b.opened.rc, DIO_OK);
  for (const std::vector<ShardView> &views :
       {std::vector<ShardView>{a.view, b.view}, {ShardView{b.opened.dio, 0, 88}}}) {
    SCOPED_TRACE(views.size());
    int failures = 0;
    for (long k = 0;; ++k) {
      Findings f;
      std::string why;
      failingnew::failAfter(k);
      const int32_t rc = dtio_set::mergeFindings(views, f, why);
      if (!failingnew::failed()) {
        EXPECT_EQ(rc, DIO_OK) << why;
        break;
      }
      ++failures;
      ASSERT_EQ(rc, DIO_ERR_NOMEM) << "allocation " << k << ": " << why;
      EXPECT_EQ(why, "out of memory") << "allocation " << k;
      EXPECT_FALSE(f.stats);
      EXPECT_TRUE(f.mean.empty() && f.patterns.empty() && f.classMap.empty());
    }
    EXPECT_GT(failures, 2);
  }
}

}  // namespace
