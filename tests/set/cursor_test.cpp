// List cursors of a set: a pass gives the epoch order and its records, ends
// without wrapping, and starts again at a rewind or a set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/set/set_fixture.h"

namespace {

using settest::Opened;
using settest::SetFolder;

// Draws the cursor of list to its end, checking each record against the
// one written; the IDs drawn.
std::vector<int64_t> pass(DIOSet *set, int32_t list) {
  std::vector<int64_t> ids;
  for (;;) {
    int64_t g = -7;
    void *in = nullptr;
    float *out = nullptr;
    const int32_t rc = eDIOSetNext(set, list, &g, &in, &out);
    if (rc == DIO_ERR_END) {
      EXPECT_EQ(g, -1);
      EXPECT_EQ(in, nullptr);
      return ids;
    }
    EXPECT_EQ(rc, DIO_OK) << vpDIOSetError(set);
    if (rc != DIO_OK || ids.size() > 1000) return ids;
    const std::vector<uint32_t> want = settest::recordOf(g);
    EXPECT_EQ(std::memcmp(in, want.data() + 1, settest::kIn * 4), 0) << "record " << g;
    EXPECT_EQ(std::memcmp(out, want.data() + 1 + settest::kIn, settest::kOut * 4), 0) << "record " << g;
    ids.push_back(g);
  }
}

std::vector<int64_t> order(DIOSet *set, int32_t list, uint64_t seed, uint64_t epoch, int32_t shuffle) {
  std::vector<int64_t> ids(static_cast<size_t>(lDIOSetNumRecs(set, list)));
  EXPECT_EQ(eDIOSetEpochOrder(set, list, seed, epoch, shuffle, ids.data()), DIO_OK);
  return ids;
}

struct Rewind {
  int32_t list;
  uint64_t seed, epoch;
  int32_t shuffle;
};

class SetCursor : public ::testing::TestWithParam<int32_t> {};

// Lists longer than the cursor's look-ahead (32 draws), an empty shard.
TEST_P(SetCursor, PassIsTheEpochOrderAndEndsWithoutWrapping) {
  SetFolder f({50, 0, 70, 30});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  ASSERT_EQ(eDIOSetSetUp(o.set, GetParam(), nullptr, 0), DIO_OK) << vpDIOSetError(o.set);
  // Before any rewind a cursor stands at the start of the file order.
  for (int32_t list = 0; list < 4; ++list) EXPECT_EQ(pass(o.set, list), order(o.set, list, 0, 0, 0));

  const Rewind table[] = {{0, 42, 0, 1}, {0, 42, 1, 1}, {0, 7, 1, 0}, {1, 42, 3, 1},
                          {2, 1, 2, 1},  {3, 42, 1, 1}, {3, 5, 5, 0}};
  for (const Rewind &r : table) {
    SCOPED_TRACE(::testing::Message() << "list " << r.list << " seed " << r.seed << " epoch " << r.epoch
                                      << " shuffle " << r.shuffle);
    ASSERT_EQ(eDIOSetRewind(o.set, r.list, r.seed, r.epoch, r.shuffle), DIO_OK);
    const std::vector<int64_t> want = order(o.set, r.list, r.seed, r.epoch, r.shuffle);
    EXPECT_EQ(pass(o.set, r.list), want);
    // Used up, the cursor keeps reporting the end, and a rewind starts it over.
    EXPECT_EQ(eDIOSetNext(o.set, r.list, nullptr, nullptr, nullptr), DIO_ERR_END);
    ASSERT_EQ(eDIOSetRewind(o.set, r.list, r.seed, r.epoch, r.shuffle), DIO_OK);
    int64_t first = -1;
    ASSERT_EQ(eDIOSetNext(o.set, r.list, &first, nullptr, nullptr), DIO_OK);
    EXPECT_EQ(first, want.front());
  }

  // A rewind in the middle of a pass starts the new order from its start,
  // also where the new pass's first draws ask for IDs only.
  ASSERT_EQ(eDIOSetRewind(o.set, 0, 11, 1, 1), DIO_OK);
  float *out = nullptr;
  for (int k = 0; k < 10; ++k) ASSERT_EQ(eDIOSetNext(o.set, 0, nullptr, nullptr, &out), DIO_OK);
  ASSERT_EQ(eDIOSetRewind(o.set, 0, 11, 2, 1), DIO_OK);
  std::vector<int64_t> drawn(20, -1);
  for (int64_t &g : drawn) ASSERT_EQ(eDIOSetNext(o.set, 0, &g, nullptr, nullptr), DIO_OK);
  const std::vector<int64_t> rest = pass(o.set, 0);
  drawn.insert(drawn.end(), rest.begin(), rest.end());
  EXPECT_EQ(drawn, order(o.set, 0, 11, 2, 1));

  // The cursors are independent: list 1 drawn between list 0's draws.
  ASSERT_EQ(eDIOSetRewind(o.set, 0, 3, 1, 1), DIO_OK);
  ASSERT_EQ(eDIOSetRewind(o.set, 1, 3, 1, 1), DIO_OK);
  int64_t a = -1, b = -1;
  ASSERT_EQ(eDIOSetNext(o.set, 0, &a, nullptr, nullptr), DIO_OK);
  ASSERT_EQ(eDIOSetNext(o.set, 1, &b, nullptr, nullptr), DIO_OK);
  std::vector<int64_t> tail = pass(o.set, 0);
  tail.insert(tail.begin(), a);
  EXPECT_EQ(tail, order(o.set, 0, 3, 1, 1));

  // A new set-up puts every cursor back at the start of the file order.
  ASSERT_EQ(eDIOSetSetUp(o.set, GetParam(), nullptr, 0), DIO_OK);
  EXPECT_EQ(pass(o.set, 1), order(o.set, 1, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, SetCursor, ::testing::Values(DIOSET_FILE, DIOSET_MEMORY));

// A list one entry past the look-ahead, and its neighbours: the draws fetch
// ahead up to the order's last entry and not one past it (the sanitizers'
// suite catches a read past the order).
TEST(SetCursorLookAhead, ListsAroundTheLookAheadEndExactly) {
  constexpr int64_t kAhead = 32;
  for (int64_t n : {kAhead, kAhead + 1, kAhead + 2}) {
    SCOPED_TRACE(n);
    SetFolder f({2 * n, 2 * n});  // every fourth record in list 1: n of them
    Opened o(f.dir());
    ASSERT_EQ(o.rc, DIO_OK) << o.message;
    ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_MEMORY, nullptr, 0), DIO_OK) << vpDIOSetError(o.set);
    ASSERT_EQ(lDIOSetNumRecs(o.set, 1), n);
    EXPECT_EQ(pass(o.set, 1), order(o.set, 1, 0, 0, 0));
    ASSERT_EQ(eDIOSetRewind(o.set, 1, 8, 2, 1), DIO_OK);
    EXPECT_EQ(pass(o.set, 1), order(o.set, 1, 8, 2, 1));
  }
}

// A set-up in the middle of a pass: the cursor starts again at the start of
// the new set-up's file order, with records from the new set-up (the old
// one's, looked up ahead, are gone with it), in either mode.
TEST(SetCursorLookAhead, ASetUpInTheMiddleOfAPassStartsAgain) {
  SetFolder f({40, 50});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  for (int32_t mode : {DIOSET_MEMORY, DIOSET_MEMORY, DIOSET_FILE, DIOSET_MEMORY}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(eDIOSetSetUp(o.set, mode, nullptr, 0), DIO_OK) << vpDIOSetError(o.set);
    for (int32_t list = 0; list < 4; ++list) {
      EXPECT_EQ(pass(o.set, list), order(o.set, list, 0, 0, 0)) << list;
      ASSERT_EQ(eDIOSetRewind(o.set, list, 5, 1, 1), DIO_OK);
      float *out = nullptr;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(eDIOSetNext(o.set, list, nullptr, nullptr, &out), DIO_OK);
    }
  }
}

TEST(SetCursorErrors, NotSetUpBadListAndEmptyList) {
  SetFolder f({4, 3});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  int64_t g = 5;
  void *in = &g;
  EXPECT_EQ(eDIOSetRewind(o.set, 0, 1, 1, 1), DIO_ERR_NODATA);
  EXPECT_EQ(eDIOSetNext(o.set, 0, &g, &in, nullptr), DIO_ERR_NODATA);
  EXPECT_EQ(g, -1);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(eDIOSetRewind(nullptr, 0, 1, 1, 1), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetNext(nullptr, 0, &g, nullptr, nullptr), DIO_ERR_ARG);
  ASSERT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_OK);
  for (int32_t bad : {-1, 4}) {
    EXPECT_EQ(eDIOSetRewind(o.set, bad, 1, 1, 1), DIO_ERR_ARG);
    EXPECT_EQ(eDIOSetNext(o.set, bad, &g, nullptr, nullptr), DIO_ERR_ARG);
  }

  // A set with nothing in list 2: its cursor is at its end at once.
  const std::string one = f.tmp().path("list0.dio");
  settest::writeShard(one, 0, 6, 0, DIO_REC_SET0);
  Opened single(one);
  ASSERT_EQ(single.rc, DIO_OK) << single.message;
  ASSERT_EQ(eDIOSetSetUp(single.set, DIOSET_FILE, nullptr, 0), DIO_OK);
  ASSERT_EQ(eDIOSetRewind(single.set, 2, 1, 1, 1), DIO_OK);
  EXPECT_EQ(eDIOSetNext(single.set, 2, &g, nullptr, nullptr), DIO_ERR_END);
  EXPECT_EQ(pass(single.set, 0).size(), 6u);
}

}  // namespace
