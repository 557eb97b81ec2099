// Findings and epoch orders through the set's C interface, on a set folder
// with an empty shard, against one file of the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "host/qorv_parm.h"
#include "tests/set/set_fixture.h"

namespace {

using settest::SetFolder;

// The folder's records as one file, set up in memory.
struct WholeFile {
  // dio stays null when the open or the set-up fails, so each test must assert it before use. The
  // address of word is handed to set-up as the caller's generator state, so this object has to
  // outlive its draws.
  explicit WholeFile(SetFolder &folder) {
    const std::string path = folder.tmp().path("whole.dio");
    settest::writeShard(path, 0, folder.total());
    h = mhDIOOpen(path.c_str());
    if (h != 0 && eDIOSetUp(h, 1, nullptr, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&word))) == DIO_OK)
      dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  }
  // A failed open leaves h at 0, which eDIOClose answers with an error code, so no check is needed
  // here. dio must not be used after this.
  ~WholeFile() { eDIOClose(h); }
  uint64_t word = 1;
  MH h = 0;
  DIO *dio = nullptr;
};

// Sizes 5, 0, 17 and 9 make 31 records, and the empty shard sits between filled ones, so global
// numbers have to step over it. The single file is the reference for what the set merges.
TEST(SetMergeApi, FindingsClassesAndOrdersAcrossShards) {
  SetFolder folder({5, 0, 17, 9});
  WholeFile whole(folder);
  DIO *dio = whole.dio;
  ASSERT_NE(dio, nullptr);

  DIOSet *set = nullptr;
  char err[256];
  ASSERT_EQ(eDIOSetOpen(folder.dir().c_str(), &set, err, sizeof err), DIO_OK) << err;
  ASSERT_EQ(eDIOSetSetUp(set, DIOSET_FILE, nullptr, 0), DIO_OK) << vpDIOSetError(set);

  int32_t a[4], b[4];
  ASSERT_EQ(eDIOSetCheckFlags(set, &a[0], &a[1], &a[2], &a[3]), DIO_OK);
  ASSERT_EQ(eDIOCheckFlags(dio, &b[0], &b[1], &b[2], &b[3]), DIO_OK);
  EXPECT_TRUE(std::equal(a, a + 4, b));
  const float *means, *weights, *mins, *maxs;
  ASSERT_EQ(eDIOSetFindings(set, &means, &weights, &mins, &maxs), DIO_OK);
  double ones = 0;  // output 1 is 1 for odd records, all of them counted
  for (int64_t g = 0; g < folder.total(); ++g) ones += static_cast<double>(g % 2);
  // Records 0 to 30 hold 15 odd numbers, so the means are 15/31 for output 1 and 16/31 for output
  // 0. The division is done in double and narrowed once. The comparison is exact, so a merge that
  // averaged the shards' own means would not pass.
  EXPECT_EQ(means[1], static_cast<float>(ones / static_cast<double>(folder.total())));
  EXPECT_EQ(means[0], static_cast<float>((static_cast<double>(folder.total()) - ones) /
                                         static_cast<double>(folder.total())));
  // Eight bytes are the two output floats, compared bit for bit.
  EXPECT_EQ(0, std::memcmp(mins, dio->outMin, 8));
  EXPECT_EQ(0, std::memcmp(maxs, dio->outMax, 8));
  // An assertion, because the loop below uses k to index the single file's class table too.
  ASSERT_EQ(nDIOSetNumClasses(set), dio->classTab->nClasses);
  for (int32_t k = 0; k < nDIOSetNumClasses(set); ++k) {
    const float *p = nullptr;
    int64_t count = 0;
    ASSERT_EQ(eDIOSetClass(set, k, &p, &count), DIO_OK);
    EXPECT_EQ(0, std::memcmp(p, dio->classTab->pattern + 2 * k, 8));
    EXPECT_EQ(count, dio->classTab->count[k]);
  }
  // Global numbers cross from one filled shard to the next at 5 and at 22, where an error in the
  // shard offsets would show.
  for (int32_t g = 0; g < folder.total(); ++g) EXPECT_EQ(nDIOSetGetClass(set, g), nDIOGetClass(dio, g)) << g;

  const int64_t n = lDIOSetNumRecs(set, 0);
  // The copies only give each vector its length. file has to come first in the declaration, since
  // the others are built from it.
  std::vector<int64_t> file(static_cast<size_t>(n)), e1(file), again(file), e2(file);
  ASSERT_EQ(eDIOSetListIds(set, 0, file.data()), DIO_OK);
  ASSERT_EQ(eDIOSetEpochOrder(set, 0, 9, 1, 1, e1.data()), DIO_OK);
  ASSERT_EQ(eDIOSetEpochOrder(set, 0, 9, 1, 1, again.data()), DIO_OK);
  ASSERT_EQ(eDIOSetEpochOrder(set, 0, 9, 2, 1, e2.data()), DIO_OK);
  // Both order checks must run before the sort below, which destroys the order in e1. Equal
  // arguments have to repeat the order, and changing the fourth from 1 to 2 has to change it.
  EXPECT_EQ(e1, again);
  EXPECT_NE(e1, e2);
  std::sort(e1.begin(), e1.end());
  // Once sorted, the epoch order must equal the list's ids, so no record is dropped or drawn
  // twice.
  EXPECT_EQ(e1, file);

  eDIOSetClose(set);
}

TEST(SetMergeApi, AShardLackingAClassIsServedByPositionAndTheSetStillSetsUp) {
  // Shard 0 holds one record, so one of the two classes is never set in it:
  // its own set-up gives -167, the set's does not.
  SetFolder folder({1, 8, 3});
  // The single file has all 12 records and so both classes, which lets its set-up succeed where
  // shard 0's own would not.
  WholeFile whole(folder);
  DIO *dio = whole.dio;
  ASSERT_NE(dio, nullptr);
  for (int32_t mode : {DIOSET_FILE, DIOSET_MEMORY}) {
    SCOPED_TRACE(mode);
    DIOSet *set = nullptr;
    ASSERT_EQ(eDIOSetOpen(folder.dir().c_str(), &set, nullptr, 0), DIO_OK);
    ASSERT_EQ(eDIOSetSetUp(set, mode, nullptr, 0), DIO_OK) << vpDIOSetError(set);
    // Shard 0 stays out of memory in both modes, while shard 1 follows the mode asked for.
    EXPECT_EQ(nDIOSetShardInMemory(set, 0), 0);
    EXPECT_EQ(nDIOSetShardInMemory(set, 1), mode == DIOSET_MEMORY ? 1 : 0);
    for (int32_t list = 0; list < 4; ++list) {
      std::vector<int64_t> ids(static_cast<size_t>(lDIOSetNumRecs(set, list)));
      ASSERT_EQ(eDIOSetListIds(set, list, ids.data()), DIO_OK);
      ASSERT_EQ(static_cast<int64_t>(ids.size()), lDIOGetNumRecs(dio, list));
      // The same single-file object serves both rounds of the mode loop, so its cursor must go
      // back to the start of the list before ids are drawn in step with the set's.
      ASSERT_EQ(eDIORewind(dio, list, 0), DIO_OK);
      for (int64_t id : ids) {
        int32_t want = -1;
        ASSERT_EQ(eDIONxtDataID(dio, list, 0, &want), DIO_OK);
        EXPECT_EQ(id, want) << list;
      }
    }
    ASSERT_EQ(nDIOSetNumClasses(set), dio->classTab->nClasses);
    for (int32_t k = 0; k < nDIOSetNumClasses(set); ++k) {
      int64_t count = 0;
      ASSERT_EQ(eDIOSetClass(set, k, nullptr, &count), DIO_OK);
      EXPECT_EQ(count, dio->classTab->count[k]);
    }
    // Record 0 is the one in shard 0, so g = 0 checks the class and outputs of a shard that could
    // not be set up alone.
    for (int32_t g = 0; g < folder.total(); ++g) {
      EXPECT_EQ(nDIOSetGetClass(set, g), nDIOGetClass(dio, g)) << g;
      float *out = nullptr;
      ASSERT_EQ(eDIOSetDataByID(set, g, nullptr, &out), DIO_OK);
      EXPECT_EQ(out[1], static_cast<float>(g % 2));
    }
    eDIOSetClose(set);
  }
  // A set of that one shard alone answers as the shard's own set-up.
  DIOSet *one = nullptr;
  ASSERT_EQ(eDIOSetOpen(folder.file(0).c_str(), &one, nullptr, 0), DIO_OK);
  // Record 0 is even, so output 1 is never set and its class has frequency zero. With no other
  // shard to supply that class, the set must report the error.
  EXPECT_EQ(eDIOSetSetUp(one, DIOSET_FILE, nullptr, 0), DIO_ERR_ZEROFREQ);
  eDIOSetClose(one);
}

}  // namespace
