// Handles that name nothing, given to the shipped library with the real
// handle service: 0, released handles, near misses of live ones and
// thousands of random values are all refused with -134 by every function
// that takes a handle, and the live objects are left as they were.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

namespace {

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

// Every handle-taking function on h must answer -134 and touch neither the
// buffer nor the mask.  A null record buffer is refused before the handle.
void expectRefused(MH h) {
  uint32_t buf[5] = {0xFFFFFFFFu, 1, 2, 3, 4};
  const uint32_t mask[1] = {0x5};
  EXPECT_EQ(eDIOClose(h), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOFree(h), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOReadRec(h, buf, 0), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOWriteRec(h, buf, 0, -1), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOWriteRec(h, buf, 1, 0), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOWriteRec(h, nullptr, 0, -1), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 1), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOSetUp(h, 1, mask, 1), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOSetVarSel(h, mask), DIO_ERR_HANDLE);
  EXPECT_EQ(eDIOSetVarSel(h, nullptr), DIO_ERR_HANDLE);
  EXPECT_EQ(buf[0], 0xFFFFFFFFu) << "word 0 rewritten for a bad handle";
  EXPECT_EQ(buf[1], 1u);
}

TEST(BadHandleTest, NothingButALiveHandleNamesAnObject) {
  TempDir tmp;
  const std::string written = tmp.path("w.dio"), released = tmp.path("r.dio");
  // Live objects: a writer with two records and a reader set up in memory.
  MH writer = mhDIONew(written.c_str(), 3, 1, 7, 1);
  ASSERT_NE(writer, 0u);
  for (uint32_t r = 0; r < 2; ++r) {
    uint32_t rec[5] = {0x1u + r, 10 * r + 1, 10 * r + 2, 10 * r + 3, testbytes::bits(static_cast<float>(r))};
    ASSERT_EQ(eDIOWriteRec(writer, rec, 0, -1), DIO_OK);
  }
  MH other = mhDIONew(released.c_str(), 3, 1, 7, 1);
  ASSERT_NE(other, 0u);
  uint32_t rec[5] = {0x3, 1, 2, 3, testbytes::bits(1.0f)};
  ASSERT_EQ(eDIOWriteRec(other, rec, 0, -1), DIO_OK);
  rec[0] = 0x1;
  rec[4] = testbytes::bits(0.0f);
  ASSERT_EQ(eDIOWriteRec(other, rec, 0, -1), DIO_OK);
  ASSERT_EQ(eDIOClose(other), DIO_OK);
  MH reader = mhDIOOpen(released.c_str());
  ASSERT_NE(reader, 0u);
  ASSERT_EQ(eDIOSetUp(reader, 1, nullptr, 1), DIO_OK);
  const std::set<MH> live = {writer, reader};

  // A released handle, one released after set-up, and 0.
  MH closedAfterSetUp = mhDIOOpen(released.c_str());
  ASSERT_EQ(eDIOSetUp(closedAfterSetUp, 0, nullptr, 1), DIO_OK);
  ASSERT_EQ(eDIOClose(closedAfterSetUp), DIO_OK);
  std::vector<MH> bad = {0, other, closedAfterSetUp};
  // Near misses of the live handles: other generations, other slots.
  for (MH h : live) {
    for (MH delta : {MH{1}, MH{2}, MH{1} << 32, MH{2} << 32, MH{0xFFFFFFFFu}}) {
      bad.push_back(h + delta);
      bad.push_back(h - delta);
    }
    bad.push_back(h ^ (MH{1} << 63));
    bad.push_back(h & 0xFFFFFFFFu);         // generation 0
    bad.push_back(h & ~MH{0xFFFFFFFFu});    // slot word 0
  }
  std::mt19937_64 random(20261225);
  for (int i = 0; i < 5000; ++i) bad.push_back(random());
  for (int i = 0; i < 1000; ++i) bad.push_back(random() & 0x0000000F0000000Full);  // small words
  size_t tried = 0;
  for (MH h : bad) {
    if (live.count(h) != 0) continue;  // a random value that happens to be live
    SCOPED_TRACE(h);
    ASSERT_EQ(objectOf(h), nullptr) << "the handle service names an object";
    expectRefused(h);
    ++tried;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(tried, 6000u);

  // The live objects are as they were.
  EXPECT_EQ(objectOf(writer)->hdr.nRecs, 2);
  uint32_t back[5] = {};
  ASSERT_EQ(eDIOReadRec(writer, back, 1), DIO_OK);
  EXPECT_EQ(back[1], 11u);
  void *inputs = nullptr;
  float *outputs = nullptr;
  ASSERT_EQ(eDIODataByID(objectOf(reader), 0, &inputs, &outputs), DIO_OK);
  EXPECT_EQ(*outputs, 1.0f);
  EXPECT_EQ(eDIOClose(reader), DIO_OK);
  EXPECT_EQ(eDIOClose(writer), DIO_OK);
  expectRefused(reader);
  expectRefused(writer);
  int32_t nRecs = 0;
  ASSERT_EQ(eDIOGetHdr(written.c_str(), nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), DIO_OK);
  EXPECT_EQ(nRecs, 2);
}

}  // namespace
