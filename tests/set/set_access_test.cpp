// Sets read back record by record against their source, in every mode, with
// a memory budget, and a single dataset file opened as a set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "host/qorv_parm.h"
#include "tests/set/set_fixture.h"

namespace {

using settest::Opened;
using settest::SetFolder;

// Every record by global ID equals the one written.
void expectRecords(DIOSet *set, int64_t total) {
  // A failed ASSERT leaves this helper at the first bad record, but the calling test goes on.
  for (int64_t g = 0; g < total; ++g) {
    void *in = nullptr;
    float *out = nullptr;
    ASSERT_EQ(eDIOSetDataByID(set, g, &in, &out), DIO_OK) << "record " << g;
    std::vector<uint32_t> want = settest::recordOf(g);
    // Word 0 of a written record holds its list flags, which are not delivered; inputs start at
    // word 1 and outputs follow them. Comparing bytes keeps the float outputs exact.
    ASSERT_EQ(std::memcmp(in, want.data() + 1, settest::kIn * 4), 0) << "record " << g;
    ASSERT_EQ(std::memcmp(out, want.data() + 1 + settest::kIn, settest::kOut * 4), 0) << "record " << g;
  }
}

// List 3 stands for list 0 followed by list 1, not merged by ID, so a record flagged for both
// appears twice. The other lists ascend by ID.
std::vector<int64_t> expectedList(int64_t total, int32_t list) {
  std::vector<int64_t> ids;
  for (int32_t part = list == 3 ? 0 : list; part <= (list == 3 ? 1 : list); ++part)
    for (int64_t g = 0; g < total; ++g)
      if (settest::flagOf(g) & (1u << part)) ids.push_back(g);
  return ids;
}

class SetModes : public ::testing::TestWithParam<int32_t> {};

// Uneven shards, one of them empty, in each set-up mode.
TEST_P(SetModes, EveryRecordAndListByGlobalId) {
  // The empty shard starts at ID 5, as does the shard after it, so finding a record's shard by its
  // first ID has to pass over the empty one.
  SetFolder f({5, 0, 7, 3});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  EXPECT_EQ(nDIOSetShards(o.set), 4);
  EXPECT_EQ(lDIOSetNumRecs(o.set, -1), 15);
  for (int32_t list = 0; list < 4; ++list)
    EXPECT_EQ(lDIOSetNumRecs(o.set, list), static_cast<int64_t>(expectedList(15, list).size()));
  // Lists run from 0 to 3 and -1 asks for all records; any count that cannot be given comes back
  // as -1.
  EXPECT_EQ(lDIOSetNumRecs(o.set, 4), -1);
  const int64_t firsts[4] = {0, 5, 5, 12};
  for (int32_t k = 0; k < 4; ++k) {
    const char *path = nullptr;
    int64_t first = -1, n = -1;
    ASSERT_EQ(eDIOSetShardInfo(o.set, k, &path, &first, &n), DIO_OK);
    EXPECT_EQ(path, settest::shardName(static_cast<size_t>(k)));
    EXPECT_EQ(first, firsts[k]);
  }
  EXPECT_EQ(eDIOSetShardInfo(o.set, 4, nullptr, nullptr, nullptr), DIO_ERR_ARG);

  void *in = nullptr;
  // Opening is enough for counts and shard positions, but records cannot be fetched until a set-up
  // has succeeded.
  EXPECT_EQ(eDIOSetDataByID(o.set, 0, &in, nullptr), DIO_ERR_NODATA);
  ASSERT_EQ(eDIOSetSetUp(o.set, GetParam(), nullptr, 0), DIO_OK) << vpDIOSetError(o.set);
  expectRecords(o.set, 15);
  // Gives out a non-null value that is never dereferenced, so finding it null below proves the
  // failed call cleared it.
  float *out = reinterpret_cast<float *>(&in);
  EXPECT_EQ(eDIOSetDataByID(o.set, 15, &in, &out), DIO_ERR_ARG);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(eDIOSetDataByID(o.set, -1, nullptr, nullptr), DIO_ERR_ARG);
  for (int32_t list = 0; list < 4; ++list) {
    std::vector<int64_t> want = expectedList(15, list);
    // One spare element holds -7, which no ID can equal, to catch a write past the list's length.
    std::vector<int64_t> got(want.size() + 1, -7);
    ASSERT_EQ(eDIOSetListIds(o.set, list, got.data()), DIO_OK);
    EXPECT_EQ(got.back(), -7) << "list " << list << " wrote past its length";
    got.pop_back();
    EXPECT_EQ(got, want) << "list " << list;
  }
  // A second set-up serves the same.
  ASSERT_EQ(eDIOSetSetUp(o.set, GetParam(), nullptr, 0), DIO_OK);
  expectRecords(o.set, 15);
}

INSTANTIATE_TEST_SUITE_P(Modes, SetModes, ::testing::Values(DIOSET_FILE, DIOSET_MEMORY, DIOSET_PACKED));

TEST(SetUp, PackedKeepsTheSelectedInputs) {
  SetFolder f({3, 4});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  const uint32_t keep = 0x5;  // inputs 0 and 2
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_PACKED, &keep, 0), DIO_OK) << vpDIOSetError(o.set);
  for (int64_t g = 0; g < 7; ++g) {
    void *in = nullptr;
    // Either output pointer may be null when the caller does not want that part.
    ASSERT_EQ(eDIOSetDataByID(o.set, g, &in, nullptr), DIO_OK);
    const uint32_t *w = static_cast<const uint32_t *>(in);
    // Kept inputs are closed up, so input 2 moves to word 1: record 2, written with 21, 22 and 23,
    // is delivered as 21 and 23.
    EXPECT_EQ(w[0], 10 * g + 1);
    EXPECT_EQ(w[1], 10 * g + 3);
  }
}

TEST(SetUp, BadModeIsRefused) {
  SetFolder f({2});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK);
  EXPECT_EQ(eDIOSetSetUp(o.set, 3, nullptr, 0), DIO_ERR_ARG);
  EXPECT_NE(std::string(vpDIOSetError(o.set)).find("mode"), std::string::npos);
  // Here -1 means no set-up has been made, as distinct from 0 for a shard served from its file.
  EXPECT_EQ(nDIOSetShardInMemory(o.set, 0), -1);
}

// What the header documents a loaded shard to take.
uint64_t loadedBytes(int64_t first, int64_t n) {
  uint64_t entries = 0;
  // Each list a record is on costs one 8-byte entry, so a record with two flag bits counts twice
  // here but once in the record bytes.
  for (int64_t g = first; g < first + n; ++g) entries += __builtin_popcount(settest::flagOf(g));
  return static_cast<uint64_t>(n) * (1 + settest::kIn + settest::kOut) * 4 + entries * 8;
}

// The budget goes to the shards in manifest order; one that does not fit is
// served from its file, and a later smaller one may still be loaded.
TEST(SetUp, MemoryBudgetSplitsMemoryAndFileShards) {
  SetFolder f({4, 20, 4, 4});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  // Exactly the sizes of shards 0 and 2, whose records start at 0 and 24. Shard 1 is too big for
  // what shard 0 leaves, shard 2 uses that up, and nothing remains for shard 3.
  uint64_t budget = loadedBytes(0, 4) + loadedBytes(24, 4);
  // Checks the premise: were shard 1 as small as shard 2, it would be loaded first and the
  // expectations below would not hold.
  ASSERT_LT(budget, loadedBytes(0, 4) + loadedBytes(4, 20));
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_MEMORY, nullptr, budget), DIO_OK) << vpDIOSetError(o.set);
  EXPECT_EQ(nDIOSetShardInMemory(o.set, 0), 1);
  EXPECT_EQ(nDIOSetShardInMemory(o.set, 1), 0);
  EXPECT_EQ(nDIOSetShardInMemory(o.set, 2), 1);
  EXPECT_EQ(nDIOSetShardInMemory(o.set, 3), 0);
  // Where a shard is kept must not show in its records, so the mixed set is read through in full.
  expectRecords(o.set, f.total());
  // No limit, and file mode whatever the budget.
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_MEMORY, nullptr, 0), DIO_OK);
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(nDIOSetShardInMemory(o.set, k), 1);
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 1u << 30), DIO_OK);
  for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(nDIOSetShardInMemory(o.set, k), 0);
}

// A dataset file, and a manifest given by its own path, open as sets; the
// single file's findings are its own.
TEST(SetOpen, SingleFileAndManifestPath) {
  SetFolder f({6, 5});
  Opened byManifest(f.manifest());
  ASSERT_EQ(byManifest.rc, DIO_OK) << byManifest.message;
  EXPECT_EQ(lDIOSetNumRecs(byManifest.set, -1), 11);

  Opened single(f.file(0));
  ASSERT_EQ(single.rc, DIO_OK) << single.message;
  EXPECT_EQ(nDIOSetShards(single.set), 1);
  const char *path = nullptr;
  ASSERT_EQ(eDIOSetShardInfo(single.set, 0, &path, nullptr, nullptr), DIO_OK);
  // A file opened by itself reports the path it was opened with, whereas shards of a folder report
  // their names in it.
  EXPECT_EQ(path, f.file(0));
  ASSERT_EQ(eDIOSetSetUp(single.set, DIOSET_MEMORY, nullptr, 0), DIO_OK) << vpDIOSetError(single.set);
  expectRecords(single.set, 6);

  // The same file is opened through the core as the reference for the set's findings.
  MH h = mhDIOOpen(f.file(0).c_str());
  ASSERT_NE(h, 0u);
  uint64_t word = 0;
  ASSERT_EQ(eDIOSetUp(h, 1, nullptr, reinterpret_cast<uintptr_t>(&word)), DIO_OK);
  // The pointer belongs to the handle, so every comparison with dio has to come before eDIOClose.
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  int32_t a[4], b[4];
  ASSERT_EQ(eDIOCheckFlags(dio, &a[0], &a[1], &a[2], &a[3]), DIO_OK);
  ASSERT_EQ(eDIOSetCheckFlags(single.set, &b[0], &b[1], &b[2], &b[3]), DIO_OK);
  EXPECT_EQ(std::vector<int32_t>(a, a + 4), std::vector<int32_t>(b, b + 4));
  ASSERT_EQ(nDIOSetNumCls(single.set), 2);
  const float *means = nullptr, *weights = nullptr, *mins = nullptr, *maxs = nullptr;
  ASSERT_EQ(eDIOSetFindings(single.set, &means, &weights, &mins, &maxs), DIO_OK);
  // Eight bytes are the two floats, one per output. With a single shard the sums run in the same
  // order as the core's, so even the means must match bit for bit.
  EXPECT_EQ(std::memcmp(means, dio->outMean, 8), 0);
  EXPECT_EQ(std::memcmp(weights, dio->outWeight, 8), 0);
  EXPECT_EQ(std::memcmp(mins, dio->outMin, 8), 0);
  EXPECT_EQ(std::memcmp(maxs, dio->outMax, 8), 0);
  ASSERT_EQ(nDIOSetNumClasses(single.set), 2);
  for (int32_t k = 0; k < 2; ++k) {
    const float *pattern = nullptr;
    int64_t count = 0;
    ASSERT_EQ(eDIOSetClass(single.set, k, &pattern, &count), DIO_OK);
    // Patterns lie end to end in the core's table, two floats to a class, so class 1 begins at
    // float 2.
    EXPECT_EQ(std::memcmp(pattern, dio->classTab->pattern + 2 * k, 8), 0);
    EXPECT_EQ(count, dio->classTab->count[k]);
  }
  EXPECT_EQ(eDIOSetClass(single.set, 2, nullptr, nullptr), DIO_ERR_ARG);
  for (int32_t g = 0; g < 6; ++g) EXPECT_EQ(nDIOSetGetClass(single.set, g), nDIOGetClass(dio, g));
  EXPECT_EQ(nDIOSetGetClass(single.set, 6), -1);
  EXPECT_EQ(eDIOClose(h), DIO_OK);
}

TEST(SetOpen, ArgumentsAndCloseOfNull) {
  // Starts as a non-null dummy so that the check after the failed open can tell a cleared pointer
  // from an untouched one.
  DIOSet *set = reinterpret_cast<DIOSet *>(1);
  char err[8];
  EXPECT_EQ(eDIOSetOpen(nullptr, &set, err, sizeof err), DIO_ERR_ARG);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(eDIOSetOpen("x", nullptr, nullptr, 0), DIO_ERR_ARG);
  // The first call's message is cut to 7 characters and a terminator; the second call was given no
  // buffer and leaves err alone.
  EXPECT_EQ(std::strlen(err), 7u);  // cut to the buffer
  // A null set is accepted: closing it succeeds, its error text is empty and its counts are -1.
  EXPECT_EQ(eDIOSetClose(nullptr), DIO_OK);
  EXPECT_STREQ(vpDIOSetError(nullptr), "");
  EXPECT_EQ(lDIOSetNumRecs(nullptr, -1), -1);
  EXPECT_EQ(nDIOSetShards(nullptr), -1);
}

}  // namespace

namespace {

// The set's findings and orders through the C interface, against one file
// holding all its records.
TEST(SetFindings, MatchTheWholeFile) {
  SetFolder f({5, 0, 7, 3});
  std::string whole = f.tmp().path("whole.dio");
  // Writes records 0 to 14, the same ones the four shards hold, so global IDs equal record numbers
  // in this file.
  settest::writeShard(whole, 0, f.total());
  MH h = mhDIOOpen(whole.c_str());
  ASSERT_NE(h, 0u);
  uint64_t word = 0;
  ASSERT_EQ(eDIOSetUp(h, 0, nullptr, reinterpret_cast<uintptr_t>(&word)), DIO_OK);
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));

  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_OK) << vpDIOSetError(o.set);
  int32_t a[4], b[4];
  ASSERT_EQ(eDIOCheckFlags(dio, &a[0], &a[1], &a[2], &a[3]), DIO_OK);
  ASSERT_EQ(eDIOSetCheckFlags(o.set, &b[0], &b[1], &b[2], &b[3]), DIO_OK);
  EXPECT_EQ(std::vector<int32_t>(a, a + 4), std::vector<int32_t>(b, b + 4));
  const float *means, *weights, *mins, *maxs;
  ASSERT_EQ(eDIOSetFindings(o.set, &means, &weights, &mins, &maxs), DIO_OK);
  EXPECT_EQ(std::memcmp(mins, dio->outMin, 8), 0);
  EXPECT_EQ(std::memcmp(maxs, dio->outMax, 8), 0);
  // Minima and maxima do not depend on how records are split, but sums gathered by shard may round
  // differently, so the means are compared within a few units in the last place.
  for (int k = 0; k < 2; ++k) EXPECT_FLOAT_EQ(means[k], dio->outMean[k]);
  ASSERT_EQ(nDIOSetNumClasses(o.set), dio->classTab->nClasses);
  for (int32_t g = 0; g < 15; ++g) EXPECT_EQ(nDIOSetGetClass(o.set, g), nDIOGetClass(dio, g)) << g;
  EXPECT_EQ(eDIOClose(h), DIO_OK);

  const int64_t n = lDIOSetNumRecs(o.set, 0);
  std::vector<int64_t> file(static_cast<size_t>(n)), plain(file.size()), e0(file.size()), again(file.size()),
      e1(file.size());
  ASSERT_EQ(eDIOSetListIds(o.set, 0, file.data()), DIO_OK);
  // With the shuffle argument 0, seed and epoch have no effect and the list comes back in file
  // order.
  ASSERT_EQ(eDIOSetEpochOrder(o.set, 0, 7, 0, 0, plain.data()), DIO_OK);
  EXPECT_EQ(plain, file);
  ASSERT_EQ(eDIOSetEpochOrder(o.set, 0, 7, 0, 1, e0.data()), DIO_OK);
  // The same seed and epoch must give the same order again, so no state may carry over from the
  // call before.
  ASSERT_EQ(eDIOSetEpochOrder(o.set, 0, 7, 0, 1, again.data()), DIO_OK);
  ASSERT_EQ(eDIOSetEpochOrder(o.set, 0, 7, 1, 1, e1.data()), DIO_OK);
  EXPECT_EQ(e0, again);
  EXPECT_NE(e0, e1);
  std::sort(e0.begin(), e0.end());
  EXPECT_EQ(e0, file);  // file order is ascending
}

}  // namespace

namespace {

// A shard of list 2 only (the core sets up none such) is served by position,
// with the same inputs as the others, and classified by the set's classes;
// shards served from their files in packed mode deliver the kept inputs too.
TEST(SetUp, ListTwoShardAndPackedFileShards) {
  SetFolder f({4, 6});
  // The last argument sets the flags of all three records, 10 to 12, to list 2 alone in place of
  // those flagOf would give.
  settest::writeShard(f.dir() + "/test.dio", 10, 3, 0, DIO_REC_SET2);
  const char *names[] = {"part-00000.dio", "part-00001.dio", "test.dio"};
  char err[256];
  // The manifest is rewritten to take in the third shard, which has to happen before the folder is
  // opened.
  ASSERT_EQ(eDIOSetWriteManifest(f.dir().c_str(), names, 3, err, sizeof err), DIO_OK) << err;
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  const uint32_t keep = 0x6;  // inputs 1 and 2
  for (int32_t mode : {DIOSET_FILE, DIOSET_MEMORY, DIOSET_PACKED}) {
    // The budget loads shard 0 only.
    ASSERT_EQ(eDIOSetSetUp(o.set, mode, &keep, loadedBytes(0, 4)), DIO_OK) << vpDIOSetError(o.set);
    EXPECT_EQ(nDIOSetShardInMemory(o.set, 0), mode == DIOSET_FILE ? 0 : 1);
    EXPECT_EQ(nDIOSetShardInMemory(o.set, 1), 0);
    for (int64_t g = 0; g < 13; ++g) {
      void *in = nullptr;
      float *out = nullptr;
      ASSERT_EQ(eDIOSetDataByID(o.set, g, &in, &out), DIO_OK) << g;
      const uint32_t *w = static_cast<const uint32_t *>(in);
      if (mode == DIOSET_PACKED) {
        EXPECT_EQ(w[0], 10 * g + 2) << "mode " << mode << " record " << g;
        EXPECT_EQ(w[1], 10 * g + 3) << "mode " << mode << " record " << g;
      } else {
        // Outside packed mode the mask is ignored: input 0 is still delivered although 0x6 leaves
        // it out.
        EXPECT_EQ(w[0], 10 * g + 1) << "mode " << mode << " record " << g;
      }
      EXPECT_EQ(out[1], g % 2 ? 1.f : 0.f);
      // Outputs follow the parity of the ID, so each record must share the class of record 0 or
      // record 1, those of the list 2 shard included.
      EXPECT_EQ(nDIOSetGetClass(o.set, g), nDIOSetGetClass(o.set, g % 2)) << g;
    }
    // Pins the two class numbers, since the comparison above would also pass if every record got
    // the same one.
    EXPECT_EQ(nDIOSetGetClass(o.set, 0), 0);
    EXPECT_EQ(nDIOSetGetClass(o.set, 1), 1);
    std::vector<int64_t> list2(static_cast<size_t>(lDIOSetNumRecs(o.set, 2)));
    ASSERT_EQ(list2.size(), 5u);
    ASSERT_EQ(eDIOSetListIds(o.set, 2, list2.data()), DIO_OK);
    // Records 0 and 5 are on list 2 by their own flags, 10 to 12 by the shard written above.
    EXPECT_EQ(list2, (std::vector<int64_t>{0, 5, 10, 11, 12}));
  }
}

}  // namespace
