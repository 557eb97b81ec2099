// eDIOSetGather: many records of a set in one call, the same as record by
// record, in every mode and mix of modes; its refusals and a shard cut
// short under a file-mode set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/set/set_fixture.h"

namespace {

using settest::Opened;
using settest::SetFolder;

// ids gathered in one call against eDIOSetDataByID for each, inWords input
// words a record.
void expectGathered(DIOSet *set, const std::vector<int64_t> &ids, int32_t inWords) {
  const size_t n = ids.size();
  std::vector<uint32_t> in(n * static_cast<size_t>(inWords) + 1, 0xdeadbeefu);
  std::vector<float> out(n * settest::kOut + 1, -7.f);
  int64_t failed = 5;
  ASSERT_EQ(eDIOSetGather(set, ids.data(), static_cast<int64_t>(n), in.data(), out.data(), &failed), DIO_OK)
      << vpDIOSetError(set);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(in.back(), 0xdeadbeefu) << "wrote past the inputs";
  EXPECT_EQ(out.back(), -7.f) << "wrote past the outputs";
  for (size_t i = 0; i < n; ++i) {
    void *pi = nullptr;
    float *po = nullptr;
    ASSERT_EQ(eDIOSetDataByID(set, ids[i], &pi, &po), DIO_OK);
    ASSERT_EQ(std::memcmp(in.data() + i * static_cast<size_t>(inWords), pi, 4 * static_cast<size_t>(inWords)), 0)
        << "record " << ids[i] << " at " << i;
    ASSERT_EQ(std::memcmp(out.data() + i * settest::kOut, po, 4 * settest::kOut), 0) << "record " << ids[i];
  }
}

// Every record once in a shuffled order, then again with repeats, in
// one call each.
std::vector<int64_t> shuffledWithRepeats(int64_t total, uint32_t seed) {
  std::vector<int64_t> ids(static_cast<size_t>(total));
  for (int64_t g = 0; g < total; ++g) ids[static_cast<size_t>(g)] = g;
  std::mt19937 rng(seed);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (int64_t g = 0; g < total; g += 3) ids.push_back(g);
  return ids;
}

TEST(SetGather, TheSameRecordsAsOneByOneInEveryMode) {
  SetFolder f({5, 0, 7, 3});
  // A shard of list 2 only, which the core cannot set up: served by position.
  settest::writeShard(f.dir() + "/only2.dio", 15, 4, 0, DIO_REC_SET2);
  const char *names[] = {"part-00000.dio", "part-00001.dio", "part-00002.dio", "part-00003.dio", "only2.dio"};
  char err[256];
  ASSERT_EQ(eDIOSetWriteManifest(f.dir().c_str(), names, 5, err, sizeof err), DIO_OK) << err;
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  const uint32_t keep = 0x5;  // inputs 0 and 2
  const struct {
    const char *what;
    int32_t mode;
    uint64_t budget;
    int32_t inWords;
  } cases[] = {
      {"file", DIOSET_FILE, 0, settest::kIn},
      {"memory", DIOSET_MEMORY, 0, settest::kIn},
      {"packed", DIOSET_PACKED, 0, 2},
      {"memory, budget for the first shard only", DIOSET_MEMORY, 200, settest::kIn},
      {"packed, budget for the first shard only", DIOSET_PACKED, 200, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(eDIOSetSetUp(o.set, c.mode, &keep, c.budget), DIO_OK) << vpDIOSetError(o.set);
    expectGathered(o.set, shuffledWithRepeats(19, 7), c.inWords);
    expectGathered(o.set, {18, 17, 0}, c.inWords);  // from the shard served by position, and one more
    expectGathered(o.set, {}, c.inWords);
  }
}

// More records than the call groups at once (65,536), over two shards.
TEST(SetGather, CallsLargerThanOneChunk) {
  SetFolder f({40000, 35000});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_OK) << vpDIOSetError(o.set);
  expectGathered(o.set, shuffledWithRepeats(f.total(), 3), settest::kIn);
}

TEST(SetGather, RefusesBadArgumentsAndIdsOutsideTheSet) {
  SetFolder f({4, 4});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  uint32_t in[3 * 4];
  float out[2 * 4];
  const int64_t ids[4] = {1, 7, 8, 2};
  int64_t failed = 0;
  EXPECT_EQ(eDIOSetGather(o.set, ids, 2, in, out, &failed), DIO_ERR_NODATA);
  EXPECT_EQ(failed, -1);
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_OK);
  EXPECT_EQ(eDIOSetGather(nullptr, ids, 2, in, out, &failed), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetGather(o.set, ids, -1, in, out, &failed), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetGather(o.set, nullptr, 2, in, out, &failed), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetGather(o.set, ids, 2, nullptr, out, &failed), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetGather(o.set, ids, 2, in, nullptr, &failed), DIO_ERR_ARG);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(eDIOSetGather(o.set, ids, 4, in, out, &failed), DIO_ERR_ARG);
  EXPECT_EQ(failed, 2) << "ID 8 of a set of 8";
  EXPECT_NE(std::string(vpDIOSetError(o.set)).find("record 8"), std::string::npos) << vpDIOSetError(o.set);
  EXPECT_EQ(eDIOSetGather(o.set, ids, 2, in, out, nullptr), DIO_OK);
  EXPECT_EQ(in[3], 10u * 7 + 1);
}

#if !defined(_WIN32)  // Windows refuses to cut a file that a reader has open
// A shard cut short after a file-mode set-up: the records it lost fail
// with the shard named, those it kept are still read.
TEST(SetGather, AShardCutShortFailsNamingIt) {
  SetFolder f({50, 50});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_OK);
  expectGathered(o.set, shuffledWithRepeats(100, 5), settest::kIn);  // maps the shards
  const int64_t recordBytes = 4 * (1 + settest::kIn + settest::kOut);
  std::filesystem::resize_file(f.file(1), 44 + 20 * recordBytes);  // shard 1 keeps records 50 to 69
  expectGathered(o.set, {3, 69, 50, 10}, settest::kIn);
  uint32_t in[3 * 4];
  float out[2 * 4];
  const int64_t ids[4] = {3, 69, 70, 99};
  int64_t failed = -1;
  EXPECT_EQ(eDIOSetGather(o.set, ids, 4, in, out, &failed), DIO_ERR_READ);
  EXPECT_EQ(failed, 2);
  const std::string why = vpDIOSetError(o.set);
  EXPECT_NE(why.find(settest::shardName(1)), std::string::npos) << why;
  EXPECT_NE(why.find("record 20"), std::string::npos) << why;
  EXPECT_EQ(in[0], 10u * 3 + 1);
  EXPECT_EQ(in[3], 10u * 69 + 1);
}
#endif

}  // namespace
