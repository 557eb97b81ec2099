// Partial sets (a cache being filled: shards absent, attached, detached) and
// orders in windows of shards, on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "dtio_set/dtio_set.h"
#include "host/qorv_rand.h"
#include "set_fixture.h"

namespace {

using settest::SetFolder;

struct Partial {
  DIOSet *set = nullptr;
  int32_t rc = 0;
  std::string message;
  explicit Partial(const std::string &path, int32_t flags = DIOSET_PARTIAL) {
    char err[512] = "";
    rc = eDIOSetOpenWith(path.c_str(), flags, &set, err, sizeof err);
    message = err;
  }
  ~Partial() { eDIOSetClose(set); }
};

// The shards moved aside (into the folder "away"), as a cache that has not
// fetched them yet.
std::string moveAway(SetFolder &f, size_t k) {
  const std::string away = f.tmp().path("away");
  std::filesystem::create_directories(away);
  const std::string to = away + "/" + settest::shardName(k);
  std::filesystem::rename(f.file(k), to);
  return to;
}

TEST(PartialSet, AbsentShardsServeNothingUntilAttached) {
  SetFolder f({7, 5, 9});
  const std::string away = moveAway(f, 1);
  Partial p(f.dir());
  ASSERT_EQ(p.rc, DIO_OK) << p.message;
  EXPECT_EQ(nDIOSetShardPresent(p.set, 0), 1);
  EXPECT_EQ(nDIOSetShardPresent(p.set, 1), 0);
  EXPECT_EQ(nDIOSetShardPresent(p.set, 3), -1);
  EXPECT_EQ(lDIOSetNumRecs(p.set, -1), 21);  // the manifest's shape, whatever is there
  int64_t bytes = 0, lists[3] = {0, 0, 0};
  int32_t hasCrc = 0;
  ASSERT_EQ(eDIOSetShardEntry(p.set, 1, &bytes, lists, nullptr, &hasCrc, nullptr), DIO_OK);
  EXPECT_EQ(bytes, 44 + 5 * 6 * 4);
  EXPECT_EQ(lists[0] + lists[1], 5);
  EXPECT_EQ(hasCrc, 1);

  EXPECT_EQ(eDIOSetSetUp(p.set, DIOSET_MEMORY, nullptr, 0), DIO_ERR_ARG);
  ASSERT_EQ(eDIOSetSetUp(p.set, DIOSET_FILE, nullptr, 0), DIO_OK) << vpDIOSetError(p.set);
  int32_t classes = -1, stats = -1;
  EXPECT_EQ(eDIOSetCheckFlags(p.set, &classes, nullptr, nullptr, &stats), DIO_OK);
  EXPECT_EQ(classes + stats, 0);  // no findings merged over a partial set
  void *in = nullptr;
  float *out = nullptr;
  ASSERT_EQ(eDIOSetDataByID(p.set, 15, &in, &out), DIO_OK);
  EXPECT_EQ(static_cast<uint32_t *>(in)[0], 151u);
  EXPECT_EQ(eDIOSetDataByID(p.set, 8, &in, &out), DIO_ERR_OPEN);
  EXPECT_NE(std::string(vpDIOSetError(p.set)).find("part-00001.dio: not present"), std::string::npos);
  std::vector<int64_t> ids(static_cast<size_t>(lDIOSetNumRecs(p.set, 0)));
  EXPECT_EQ(eDIOSetListIds(p.set, 0, ids.data()), DIO_ERR_OPEN);
  EXPECT_EQ(eDIOSetEpochOrder(p.set, 0, 1, 0, 1, ids.data()), DIO_ERR_OPEN);
  EXPECT_EQ(eDIOSetShardAttach(p.set, 1), DIO_ERR_OPEN);  // still missing
  EXPECT_EQ(nDIOSetShardPresent(p.set, 1), 0);

  std::filesystem::rename(away, f.file(1));
  ASSERT_EQ(eDIOSetShardAttach(p.set, 1), DIO_OK) << vpDIOSetError(p.set);
  ASSERT_EQ(eDIOSetDataByID(p.set, 8, &in, &out), DIO_OK);
  EXPECT_EQ(static_cast<uint32_t *>(in)[0], 81u);
  ASSERT_EQ(eDIOSetListIds(p.set, 0, ids.data()), DIO_OK);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(settest::flagOf(ids[i]) & DIO_REC_SET0);

  ASSERT_EQ(eDIOSetShardDetach(p.set, 0), DIO_OK);
  std::filesystem::remove(f.file(0));  // nothing of the set holds it
  EXPECT_EQ(eDIOSetDataByID(p.set, 2, &in, &out), DIO_ERR_OPEN);
  EXPECT_EQ(eDIOSetDataByID(p.set, 20, &in, &out), DIO_OK);
  uint32_t words[6];
  EXPECT_EQ(eDIOSetReadRec(p.set, 3, words), DIO_ERR_OPEN);
}

TEST(PartialSet, FilesAreCheckedAsShards) {
  SetFolder f({6, 6});
  const std::string away = moveAway(f, 0);
  Partial p(f.dir());
  ASSERT_EQ(p.rc, DIO_OK) << p.message;
  const std::string awayDir = f.tmp().path("away");
  EXPECT_EQ(eDIOSetCheckShardFile(p.set, 0, awayDir.c_str(), settest::shardName(0).c_str()), DIO_OK)
      << vpDIOSetError(p.set);
  // The other shard's file, of the same size and another header, and a byte
  // of a record changed: each refused, naming the shard.
  EXPECT_EQ(eDIOSetCheckShardFile(p.set, 0, f.dir().c_str(), settest::shardName(1).c_str()), DIO_ERR_READ);
  EXPECT_NE(std::string(vpDIOSetError(p.set)).find("part-00000.dio: header CRC-32"), std::string::npos);
  std::string bytes = settest::readText(away);
  bytes[60] ^= 1;
  settest::writeText(away, bytes);
  EXPECT_EQ(eDIOSetCheckShardFile(p.set, 0, awayDir.c_str(), settest::shardName(0).c_str()), DIO_ERR_READ);
  EXPECT_NE(std::string(vpDIOSetError(p.set)).find("CRC-32C"), std::string::npos);
  EXPECT_EQ(eDIOSetCheckShardFile(p.set, 0, awayDir.c_str(), "none.dio"), DIO_ERR_OPEN);
  // A wrong file under the shard's name is refused by attach too.
  std::filesystem::copy_file(f.file(1), f.file(0));
  EXPECT_EQ(eDIOSetShardAttach(p.set, 0), DIO_ERR_READ);
  EXPECT_EQ(nDIOSetShardPresent(p.set, 0), 0);
  // Without DIOSET_PARTIAL a missing shard is refused at open, and a full
  // set has nothing to attach.
  std::filesystem::remove(f.file(0));
  Partial whole(f.dir(), 0);
  EXPECT_EQ(whole.rc, DIO_ERR_OPEN);
  Partial bad(f.dir(), 4);
  EXPECT_EQ(bad.rc, DIO_ERR_ARG);
  std::filesystem::rename(away, f.file(0));
  Partial full(f.dir(), 0);
  ASSERT_EQ(full.rc, DIO_OK);
  EXPECT_EQ(eDIOSetShardAttach(full.set, 0), DIO_ERR_ARG);
  EXPECT_EQ(nDIOSetShardPresent(full.set, 0), 1);
}

// The windowed order from its definition (dtio_set.h), independently of the
// library's code: SplitMix64's output function, lNWRand draws, the forward
// swap loop.
uint64_t fmix(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9u;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}
template <typename T>
void swapLoop(std::vector<T> &a, uint64_t word) {
  for (size_t i = 0; i < a.size(); ++i) {
    const uint32_t r = static_cast<uint32_t>(lNWRand(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&word))));
    const size_t j = i + r % (a.size() - i);
    std::swap(a[i], a[j]);
  }
}
std::vector<int64_t> expectedOrder(const std::vector<int64_t> &sizes, int list, uint64_t seed, uint64_t epoch,
                                   size_t window) {
  const uint64_t w = fmix(seed ^ fmix(epoch + 1));
  std::vector<size_t> perm(sizes.size());
  for (size_t k = 0; k < perm.size(); ++k) perm[k] = k;
  swapLoop(perm, fmix(w ^ fmix(1)));
  std::vector<int64_t> firsts(sizes.size(), 0);
  for (size_t k = 1; k < sizes.size(); ++k) firsts[k] = firsts[k - 1] + sizes[k - 1];
  std::vector<int64_t> order;
  for (size_t j = 0; j * window < perm.size(); ++j) {
    std::vector<int64_t> part;
    for (size_t p = j * window; p < perm.size() && p < (j + 1) * window; ++p)
      for (int l : list == 3 ? std::vector<int>{0, 1} : std::vector<int>{list})
        for (int64_t g = firsts[perm[p]]; g < firsts[perm[p]] + sizes[perm[p]]; ++g)
          if (settest::flagOf(g) & (1u << l)) part.push_back(g);
    swapLoop(part, fmix(w ^ fmix(j + 2)));
    order.insert(order.end(), part.begin(), part.end());
  }
  return order;
}

TEST(WindowOrder, FollowsItsDefinitionWindowByWindow) {
  const std::vector<int64_t> sizes = {13, 0, 7, 21, 5, 9, 16};
  SetFolder f(sizes);
  Partial whole(f.dir(), 0);
  ASSERT_EQ(whole.rc, DIO_OK) << whole.message;
  ASSERT_EQ(eDIOSetSetUp(whole.set, DIOSET_MEMORY, nullptr, 0), DIO_OK);
  for (int list : {0, 1, 3})
    for (size_t window : {1u, 2u, 3u, 7u, 9u})
      for (uint64_t epoch : {0u, 4u}) {
        const std::vector<int64_t> want = expectedOrder(sizes, list, 11, epoch, window);
        std::vector<int64_t> got(static_cast<size_t>(lDIOSetNumRecs(whole.set, list)));
        ASSERT_EQ(got.size(), want.size());
        ASSERT_EQ(eDIOSetEpochOrderInWindows(whole.set, list, 11, epoch, 1, static_cast<int32_t>(window), got.data()),
                  DIO_OK);
        EXPECT_EQ(got, want) << "list " << list << " window " << window << " epoch " << epoch;
      }
  std::vector<int64_t> plain(static_cast<size_t>(lDIOSetNumRecs(whole.set, 0))), file(plain.size());
  ASSERT_EQ(eDIOSetEpochOrderInWindows(whole.set, 0, 11, 0, 0, 2, plain.data()), DIO_OK);
  ASSERT_EQ(eDIOSetListIds(whole.set, 0, file.data()), DIO_OK);
  EXPECT_EQ(plain, file);
  EXPECT_EQ(eDIOSetEpochOrderInWindows(whole.set, 0, 11, 0, 1, 0, plain.data()), DIO_ERR_ARG);

  // Window by window from a partial set holding only that window's shards
  // (the whole set closed first: Windows renames no file that is open).
  std::vector<int32_t> perm(sizes.size());
  ASSERT_EQ(eDIOSetShardOrder(whole.set, 11, 4, perm.data()), DIO_OK);
  eDIOSetClose(whole.set);
  whole.set = nullptr;
  const std::vector<int64_t> want = expectedOrder(sizes, 0, 11, 4, 3);
  for (size_t k = 0; k < sizes.size(); ++k) moveAway(f, k);
  Partial p(f.dir());
  ASSERT_EQ(p.rc, DIO_OK) << p.message;
  ASSERT_EQ(eDIOSetSetUp(p.set, DIOSET_FILE, nullptr, 0), DIO_OK);
  std::vector<int64_t> joined;
  for (int64_t j = 0; j < 3; ++j) {
    int64_t n = 0;
    for (int64_t q = 3 * j; q < 3 * j + 3 && q < 7; ++q) {
      const int32_t k = perm[static_cast<size_t>(q)];
      std::filesystem::rename(f.tmp().path("away") + "/" + settest::shardName(static_cast<size_t>(k)),
                              f.file(static_cast<size_t>(k)));
      ASSERT_EQ(eDIOSetShardAttach(p.set, k), DIO_OK) << vpDIOSetError(p.set);
      int64_t lists[3];
      eDIOSetShardEntry(p.set, k, nullptr, lists, nullptr, nullptr, nullptr);
      n += lists[0];
    }
    std::vector<int64_t> ids(static_cast<size_t>(n));
    ASSERT_EQ(eDIOSetWindowIds(p.set, 0, 11, 4, 3, j, 1, ids.data()), DIO_OK) << vpDIOSetError(p.set);
    joined.insert(joined.end(), ids.begin(), ids.end());
    if (j + 1 < 3) {
      EXPECT_EQ(eDIOSetWindowIds(p.set, 0, 11, 4, 3, j + 1, 1, ids.data()), DIO_ERR_OPEN);
    }
    for (int64_t q = 3 * j; q < 3 * j + 3 && q < 7; ++q)
      ASSERT_EQ(eDIOSetShardDetach(p.set, perm[static_cast<size_t>(q)]), DIO_OK);
  }
  EXPECT_EQ(joined, want);
  std::vector<int64_t> none(1);
  EXPECT_EQ(eDIOSetWindowIds(p.set, 0, 11, 4, 3, 3, 1, none.data()), DIO_ERR_ARG);
}

}  // namespace
