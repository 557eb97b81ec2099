// List cursors and the shuffle of list 0, on the doubles: the IDs each list
// hands out in every mode, end and wrap, chunks, the scripted reshuffles, and
// the guards against bad arguments, objects that are not set up and header
// counters raised by writes after set-up.
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "tests/support/setup_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"

using testdata::Rec;

namespace {


// Lists of the worked example: 0 = {0, 2, 4}, 1 = {1}, 2 = {3}, 3 = {0, 2, 4, 1}.
std::vector<uint8_t> workedExample() { return testdata::fileFor(3, 1, testdata::fiveRecords()); }


// Makes n separate draws. The ID is reset to -99 before each call, so a call that returns DIO_OK
// without storing anything shows up as -99 in the result. EXPECT rather than ASSERT keeps the loop
// running, so the vector has n elements even after a failed draw.
std::vector<int32_t> drawIds(DIO *d, int32_t list, int n, int32_t wrap = 0) {
  std::vector<int32_t> out;
  for (int i = 0; i < n; ++i) {
    int32_t id = -99;
    EXPECT_EQ(eDIONxtDataID(d, list, wrap, &id), DIO_OK) << "list " << list << ", draw " << i;
    out.push_back(id);
  }
  return out;
}

// Takes count IDs in one call, where drawIds makes one call per ID. The count must not be
// negative, because it becomes the size of the vector; tests of zero or negative counts call
// eDIODataChunk directly.
std::vector<int32_t> chunkIds(DIO *d, int32_t list, int32_t count) {
  std::vector<int32_t> ids(static_cast<size_t>(count), -99);
  EXPECT_EQ(eDIODataChunk(d, list, count, ids.data()), DIO_OK) << "list " << list;
  return ids;
}

// The list must already be drawn to its end, and its number must be 0 to 3 because it indexes
// cursor directly. A refused draw stores 0 over the -99 and leaves the cursor where it was, so
// asking again gives the same answer.
void expectEnd(DIO *d, int32_t list) {
  int32_t id = -99;
  const int32_t before = d->cursor[list];
  EXPECT_EQ(eDIONxtDataID(d, list, 0, &id), DIO_ERR_END) << "list " << list;
  EXPECT_EQ(id, 0) << "list " << list;
  EXPECT_EQ(d->cursor[list], before) << "list " << list;
}

// Compares the states recorded by the generator double with kRandState. With nothing recorded the
// loop checks nothing, so this belongs at the end of tests that have shuffled at least once.
void expectStatesUnchanged() {
  for (uint64_t st : doubles::randStates()) EXPECT_EQ(st, kRandState);
}


class CursorTest : public DatasetTest {};

TEST_F(CursorTest, EachListHandsOutItsRecordIdsInFileOrderInEveryMode) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    // Set-up may use the file, so the log is emptied here and the later check covers the draws
    // alone.
    doubles::clearFileCalls();
    EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(drawIds(d, 1, 1), (std::vector<int32_t>{1}));
    EXPECT_EQ(drawIds(d, 2, 1), (std::vector<int32_t>{3}));
    EXPECT_EQ(drawIds(d, 3, 4), (std::vector<int32_t>{0, 2, 4, 1}));
    // The draws above took exactly 3, 1, 1 and 4 IDs, the full length of each list, so all four
    // cursors now stand at their ends.
    for (int32_t k = 0; k < 4; ++k) expectEnd(d, k);
    EXPECT_EQ(d->cursor[0], 3);
    EXPECT_EQ(d->cursor[3], 4);
    EXPECT_TRUE(doubles::fileCalls().empty()) << "IDs come from the entries, not the file";
    EXPECT_EQ(doubles::randCalls(), 0);
  }
}

TEST_F(CursorTest, List1EndsWithoutWrapAndRestartsWithWrapWithoutTheGenerator) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    int32_t id = -99;
    EXPECT_EQ(eDIONxtDataID(d, 1, 0, &id), DIO_OK);
    EXPECT_EQ(id, 1);
    id = -99;
    EXPECT_EQ(eDIONxtDataID(d, 1, 0, &id), DIO_ERR_END);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(d->cursor[1], 1);
    id = -99;
    // The same exhausted list now restarts: the cursor goes back to 0, hands out the single entry
    // and ends at 1 again, which is why the cursor check after this draw expects 1 and not 2.
    EXPECT_EQ(eDIONxtDataID(d, 1, 1, &id), DIO_OK);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(d->cursor[1], 1);
    EXPECT_EQ(doubles::randCalls(), 0);
  }
}

// eDIODataChunk has no wrap argument and restarts the list by itself. Six IDs from four entries
// are one full pass and two more, which leaves the cursor at 6 - 4 = 2.
TEST_F(CursorTest, ChunkOfSixFromList3WrapsInTheSameOrder) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    doubles::clearFileCalls();
    EXPECT_EQ(chunkIds(d, 3, 6), (std::vector<int32_t>{0, 2, 4, 1, 0, 2}));
    EXPECT_EQ(d->cursor[3], 2);
    EXPECT_EQ(d->cursor[0], 0) << "list 3 has a cursor of its own";
    EXPECT_EQ(doubles::randCalls(), 0);
    EXPECT_TRUE(doubles::fileCalls().empty());
  }
}

TEST_F(CursorTest, RewindWithShuffleReordersList0AndShowsInList3) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    // Entry i changes places with entry i + value mod (3 - i). 5 mod 3 = 2 swaps the first and
    // last entries, giving 4, 2, 0; 4 mod 2 = 0 and 7 mod 1 = 0 leave the rest in place.
    doubles::scriptRand({5, 4, 7});
    const int callsBefore = doubles::randCalls();
    doubles::clearFileCalls();
    EXPECT_EQ(eDIORewind(d, 0, 1), DIO_OK);
    EXPECT_EQ(doubles::randCalls() - callsBefore, 3) << "one call per entry, the last included";
    EXPECT_EQ(d->cursor[0], 0);
    EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{4, 2, 0}));
    // List 3 runs over the same entries as list 0, followed by those of list 1, so it shows the
    // new order without being rewound or shuffled itself.
    EXPECT_EQ(drawIds(d, 3, 4), (std::vector<int32_t>{4, 2, 0, 1}));
    EXPECT_EQ(drawIds(d, 1, 1), (std::vector<int32_t>{1}));
    EXPECT_TRUE(doubles::fileCalls().empty());
  }
  expectStatesUnchanged();
}

TEST_F(CursorTest, ChunkOfSevenFromList0ReshufflesAtEachWrap) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    // 5, 4, 7 turn 0, 2, 4 into 4, 2, 0; the zeros after them keep that order,
    // so the second reshuffle must start from the order the first one left.
    doubles::scriptRand({5, 4, 7});
    const int callsBefore = doubles::randCalls();
    EXPECT_EQ(chunkIds(d, 0, 7), (std::vector<int32_t>{0, 2, 4, 4, 2, 0, 4}));
    // Seven IDs from three entries cross the end twice, after the third and the sixth, and each
    // reshuffle costs three calls. The seventh ID is the first of the third pass, so the cursor
    // ends at 1.
    EXPECT_EQ(doubles::randCalls() - callsBefore, 6);
    EXPECT_EQ(d->cursor[0], 1);
  }
  expectStatesUnchanged();
}

TEST_F(CursorTest, WrappingDrawReshufflesList0AndLeavesList3CursorAlone) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    // Draws list 0 to its end so that the next draw has to wrap, while list 3 is stopped halfway
    // through the entries that are about to move.
    EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(drawIds(d, 3, 2), (std::vector<int32_t>{0, 2}));
    doubles::scriptRand({5, 4, 7});
    const int callsBefore = doubles::randCalls();
    // The wrapping draw shuffles before it hands out an ID, so it returns 4, the first of the new
    // order, and not 0. List 3 in turn sees 0, 2, 0, 1 over its pass: a shuffle in the middle can
    // repeat one ID and miss another.
    EXPECT_EQ(drawIds(d, 0, 1, 1), (std::vector<int32_t>{4}));
    EXPECT_EQ(doubles::randCalls() - callsBefore, 3);
    EXPECT_EQ(d->cursor[0], 1);
    EXPECT_EQ(d->cursor[3], 2);
    // List 3 goes on at position 2 of the new order 4, 2, 0, 1.
    EXPECT_EQ(drawIds(d, 3, 2), (std::vector<int32_t>{0, 1}));
  }
}

TEST_F(CursorTest, RewindWithoutShuffleOrOfAnotherListKeepsTheOrder) {
  struct Case {
    int32_t list, shuffle;
    std::vector<int32_t> ids;
  };
  // List 0 is rewound without the shuffle flag and the others with it. The flag has an effect for
  // list 0 alone, so all four must come back in their first order.
  const Case cases[] = {{0, 0, {0, 2, 4}}, {1, 1, {1}}, {2, 1, {3}}, {3, 1, {0, 2, 4, 1}}};
  for (const SetUpMode &m : kModes) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(m.name) + ", list " + std::to_string(c.list));
      DIO *d = setUp(workedExample(), m);
      ASSERT_NE(d, nullptr);
      const int32_t n = static_cast<int32_t>(c.ids.size());
      // Moves the cursor to the end first; otherwise a rewind that did nothing would pass as well.
      drawIds(d, c.list, n);
      EXPECT_EQ(eDIORewind(d, c.list, c.shuffle), DIO_OK);
      EXPECT_EQ(d->cursor[c.list], 0);
      EXPECT_EQ(drawIds(d, c.list, n), c.ids);
      // List 3 shares its first entries with list 0, so a shuffle wrongly done for another list
      // would show here.
      if (c.list != 0) {
        EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{0, 2, 4})) << "list 0 was not shuffled";
      }
    }
  }
  EXPECT_EQ(doubles::randCalls(), 0);
}

TEST_F(CursorTest, ARecordInLists0And1HasTwoEntriesInList3WithOneId) {
  // The first number of a record is a bit mask of its lists: 0x1 is list 0, 0x2 is list 1, and 0x3
  // puts record 1 in both. List 3 joins {0, 1} and {1, 2} without removing the repeat, so it has
  // four entries for three records.
  const std::vector<Rec> recs = {{0x1, {1}, {0}}, {0x3, {2}, {1}}, {0x2, {3}, {0}}};
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(testdata::fileFor(1, 1, recs), m);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(drawIds(d, 0, 2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(drawIds(d, 1, 2), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(drawIds(d, 3, 4), (std::vector<int32_t>{0, 1, 1, 2}));
  }
}

TEST_F(CursorTest, BadListNumbersAreRefusedAndChangeNothing) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    // With the cursors at 1, both a stray reset to 0 and a stray advance would be noticed. Lists 1
    // and 2 have a single entry and are already at their ends.
    for (int32_t k = 0; k < 4; ++k) drawIds(d, k, 1);  // every cursor at 1
    for (int32_t bad : {-1, 4, INT32_MIN, INT32_MAX}) {
      SCOPED_TRACE(bad);
      for (int32_t wrap : {0, 1}) {
        int32_t id = -99;
        EXPECT_EQ(eDIONxtDataID(d, bad, wrap, &id), DIO_ERR_ARG);
        EXPECT_EQ(id, 0);
      }
      int32_t ids[3] = {-99, -99, -99};
      EXPECT_EQ(eDIODataChunk(d, bad, 3, ids), DIO_ERR_ARG);
      // The refusal clears the first element, as a refused single draw clears its ID, and the rest
      // of the array keeps what the caller had there.
      EXPECT_EQ(ids[0], 0);
      EXPECT_EQ(ids[1], -99);
      EXPECT_EQ(ids[2], -99);
      for (int32_t shuffle : {0, 1}) EXPECT_EQ(eDIORewind(d, bad, shuffle), DIO_ERR_ARG);
      for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(d->cursor[k], 1) << "cursor " << k;
    }
    EXPECT_EQ(drawIds(d, 0, 2), (std::vector<int32_t>{2, 4})) << "list 0 keeps its order";
  }
  EXPECT_EQ(doubles::randCalls(), 0);
}

TEST_F(CursorTest, ChunkWithNoCountWritesNothingAndNullArrayIsRefused) {
  DIO *d = setUp(workedExample(), kModes[1]);
  ASSERT_NE(d, nullptr);
  // A count of zero or less returns DIO_OK before the array and the list number are looked at, so
  // a null array and list 7 are both accepted here.
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    int32_t ids[2] = {-99, -99};
    EXPECT_EQ(eDIODataChunk(d, 0, count, ids), DIO_OK);
    EXPECT_EQ(ids[0], -99);
    EXPECT_EQ(eDIODataChunk(d, 0, count, nullptr), DIO_OK);
    EXPECT_EQ(eDIODataChunk(d, 7, count, ids), DIO_OK) << "count is looked at first";
    EXPECT_EQ(ids[0], -99);
  }
  // Once there is something to write, a null array is refused before any draw. The cursor stays at
  // 0, so no IDs are lost to the failed call.
  EXPECT_EQ(eDIODataChunk(d, 0, 1, nullptr), DIO_ERR_ARG);
  EXPECT_EQ(eDIODataChunk(d, 0, 5, nullptr), DIO_ERR_ARG);
  EXPECT_EQ(d->cursor[0], 0);
  EXPECT_EQ(drawIds(d, 0, 1), (std::vector<int32_t>{0}));
}

TEST_F(CursorTest, NullIdAddressIsSkippedAndTheDrawStillCounts) {
  DIO *d = setUp(workedExample(), kModes[0]);
  ASSERT_NE(d, nullptr);
  // A caller can pass null to skip an entry: the cursor moves on as usual, and the last draw of
  // this test therefore starts at 2. End and argument errors are still reported through the return
  // value.
  EXPECT_EQ(eDIONxtDataID(d, 0, 0, nullptr), DIO_OK);
  EXPECT_EQ(d->cursor[0], 1);
  EXPECT_EQ(eDIONxtDataID(d, 1, 0, nullptr), DIO_OK);
  EXPECT_EQ(eDIONxtDataID(d, 1, 0, nullptr), DIO_ERR_END);
  EXPECT_EQ(eDIONxtDataID(d, 9, 0, nullptr), DIO_ERR_ARG);
  EXPECT_EQ(drawIds(d, 0, 2), (std::vector<int32_t>{2, 4}));
}

TEST_F(CursorTest, EmptyListEndsEvenWithWrapAndNeverCallsTheGenerator) {
  // No record of list 0: nSet = 0, 2, 1, 2.
  const std::vector<Rec> recs = {
      {0x2, {1, 2, 3}, {0}}, {0x4, {4, 5, 6}, {1}}, {0x2, {7, 8, 9}, {1}}};
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(testdata::fileFor(3, 1, recs), m);
    ASSERT_NE(d, nullptr);
    // Wrapping cannot help a list with no entries; it has to report the end instead of restarting
    // forever.
    for (int32_t wrap : {0, 1}) {
      int32_t id = -99;
      EXPECT_EQ(eDIONxtDataID(d, 0, wrap, &id), DIO_ERR_END);
      EXPECT_EQ(id, 0);
    }
    int32_t ids[3] = {-99, -99, -99};
    EXPECT_EQ(eDIODataChunk(d, 0, 3, ids), DIO_ERR_END);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], -99);
    // Rewinding an empty list is not an error even with the shuffle flag. There is one generator
    // call per entry, so here there are none.
    EXPECT_EQ(eDIORewind(d, 0, 1), DIO_OK);
    EXPECT_EQ(d->cursor[0], 0);
    // List 3 is list 1 alone here.
    EXPECT_EQ(chunkIds(d, 3, 3), (std::vector<int32_t>{0, 2, 0}));
  }
  EXPECT_EQ(doubles::randCalls(), 0);
}

TEST_F(CursorTest, ObjectThatIsNotSetUpAnswersNoDataAndChangesNothing) {
  doubles::fileBytes("ds") = workedExample();
  MH fresh = mhDIOOpen("ds");
  ASSERT_NE(fresh, 0u);
  // Stored before setUp runs, so that lastHandle() further down gives the handle of d and not this
  // one.
  handles_.push_back(fresh);
  DIO *d = setUp(workedExample(), kModes[1]);
  ASSERT_NE(d, nullptr);
  // Leaves some cursors away from 0 before eDIOFree. The object itself is still read afterwards,
  // because eDIOFree ends the set-up and not the object.
  drawIds(d, 0, 2);
  drawIds(d, 3, 1);
  ASSERT_EQ(eDIOFree(lastHandle()), DIO_OK);

  const std::pair<const char *, DIO *> objects[] = {{"never set up", testdata::objectOf(fresh)},
                                                    {"after eDIOFree", d}};
  for (const auto &o : objects) {
    SCOPED_TRACE(o.first);
    DIO *x = o.second;
    int32_t cursors[4];
    // Taken after eDIOFree, so the comparison at the end is about the refused calls and says
    // nothing of what eDIOFree does to the cursors.
    for (int k = 0; k < 4; ++k) cursors[k] = x->cursor[k];
    for (int32_t k = 0; k < 4; ++k) {
      EXPECT_EQ(eDIORewind(x, k, 1), DIO_ERR_NODATA);
      for (int32_t wrap : {0, 1}) {
        int32_t id = -99;
        EXPECT_EQ(eDIONxtDataID(x, k, wrap, &id), DIO_ERR_NODATA);
        EXPECT_EQ(id, 0);
      }
      int32_t ids[2] = {-99, -99};
      EXPECT_EQ(eDIODataChunk(x, k, 2, ids), DIO_ERR_NODATA);
      EXPECT_EQ(ids[1], -99);
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(x->cursor[k], cursors[k]) << "cursor " << k;
  }
  EXPECT_EQ(doubles::randCalls(), 0);
}

TEST_F(CursorTest, NegativeGeneratorValuesAreReducedAsUnsigned) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    // As unsigned 32-bit: 0xFFFFFFFE mod 3 = 2, 0xFFFFFFFF mod 2 = 1, then 0:
    // 0, 2, 4 -> 4, 2, 0 -> 4, 0, 2.  A signed remainder would reach before
    // the list.
    doubles::scriptRand({-2, -1, -7});
    EXPECT_EQ(eDIORewind(d, 0, 1), DIO_OK);
    EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{4, 0, 2}));
    EXPECT_EQ(drawIds(d, 3, 4), (std::vector<int32_t>{4, 0, 2, 1}));
    EXPECT_EQ(drawIds(d, 1, 1), (std::vector<int32_t>{1}));
  }
  // Three calls per shuffle in each of three modes. The total is not taken per mode, so it changes
  // with the number of entries in kModes.
  EXPECT_EQ(doubles::randCalls(), 9);
  expectStatesUnchanged();
}

// Lists around and past the generator's lead over the swaps, and lists too
// long for the nearer caches (where the generator runs ahead of the swaps,
// in every mode): the order must be the forward Fisher-Yates of the
// scripted values, one call per entry.
TEST_F(CursorTest, LongListsShuffleAsTheForwardRuleWithOneCallPerEntry) {
  for (int32_t n : {1, 15, 16, 17, 40, 70000}) {
    std::vector<Rec> recs;
    // Record r has ID r and belongs to list 0, so the list starts as 0 to n - 1 and the drawn IDs
    // are the permutation itself.
    for (int32_t r = 0; r < n; ++r) recs.push_back(Rec{0x1, {static_cast<uint32_t>(r)}, {0.5f}});
    std::vector<int32_t> script;
    // Every third value is negative, to exercise the unsigned remainder on long lists too. The
    // other product is formed in unsigned arithmetic because it passes 32 bits, reaching about
    // 7.3e9 for n = 70000, and signed overflow would be undefined.
    for (int32_t i = 0; i < n; ++i)
      script.push_back(i % 3 == 0 ? -(i * 7919 + 13)
                                  : static_cast<int32_t>(static_cast<uint32_t>(i) * 104729u + 5u));
    std::vector<int32_t> want(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) want[static_cast<size_t>(i)] = i;
    for (uint32_t i = 0; i < static_cast<uint32_t>(n); ++i) {
      // The expected order is worked out here independently of the library. The divisor runs from
      // n down to 1, so it is never zero and j stays within i to n - 1. The last step can only
      // pick itself, yet it uses up a value, which makes the count n and not n - 1.
      const uint32_t j = i + static_cast<uint32_t>(script[i]) % (static_cast<uint32_t>(n) - i);
      std::swap(want[i], want[j]);
    }
    for (const SetUpMode &m : kModes) {
      SCOPED_TRACE(std::to_string(n) + " entries, " + m.name);
      DIO *d = setUp(testdata::fileFor(1, 1, recs), m);
      ASSERT_NE(d, nullptr);
      // Loaded again for each mode, since the shuffle of the previous mode has used the values up.
      doubles::scriptRand(script);
      const int callsBefore = doubles::randCalls();
      EXPECT_EQ(eDIORewind(d, 0, 1), DIO_OK);
      EXPECT_EQ(doubles::randCalls() - callsBefore, n);
      EXPECT_EQ(drawIds(d, 0, n), want);
    }
  }
  expectStatesUnchanged();
}

TEST_F(CursorTest, RecordsWrittenAfterSetUpNeverTakeDrawsPastTheBuiltLists) {
  // One more record each for lists 0, 2 and 1. The counters follow these writes, but the entries
  // were built at set-up from the first five records, so IDs 5, 6 and 7 must not turn up in any
  // draw.
  const std::vector<Rec> later = {
      {0x1, {7, 8, 9}, {1}}, {0x4, {7, 8, 9}, {0}}, {0x2, {7, 8, 9}, {0}}};
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    const std::string path = std::string("w-") + m.name;
    MH h = mhDIONew(path.c_str(), 3, 1, 0, 1);
    ASSERT_NE(h, 0u);
    handles_.push_back(h);
    for (const Rec &r : testdata::fiveRecords()) {
      std::vector<uint32_t> w = testdata::recordWords(r);
      ASSERT_EQ(eDIOWriteRec(h, w.data(), 0, -1), DIO_OK);
    }
    ASSERT_EQ(eDIOSetUp(h, m.inMemory, m.selection, kRandState), DIO_OK);
    for (const Rec &r : later) {
      std::vector<uint32_t> w = testdata::recordWords(r);
      ASSERT_EQ(eDIOWriteRec(h, w.data(), 0, -1), DIO_OK);
    }
    DIO *d = testdata::objectOf(h);
    // The counters now exceed the built lists: 4 against 3 entries for list 0, 2 against 1 for
    // list 2, and 6 against 4 for list 3. A cursor bounded by them would run past the entries of
    // its list.
    ASSERT_EQ(lDIOGetNumRecs(d, 0), 4);
    ASSERT_EQ(lDIOGetNumRecs(d, 2), 2);
    ASSERT_EQ(lDIOGetNumRecs(d, 3), 6);

    doubles::clearFileCalls();
    const int callsBefore = doubles::randCalls();
    EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(drawIds(d, 1, 1), (std::vector<int32_t>{1}));
    EXPECT_EQ(drawIds(d, 2, 1), (std::vector<int32_t>{3}));
    EXPECT_EQ(drawIds(d, 3, 4), (std::vector<int32_t>{0, 2, 4, 1}));
    for (int32_t k = 0; k < 4; ++k) expectEnd(d, k);

    // Over four entries, 3 mod 4 would exchange entry 0 with list 1's entry;
    // over the three built ones every draw here keeps the order.
    doubles::scriptRand({3, 2, 1});
    // Over the three built entries, 3 mod 3, 2 mod 2 and 1 mod 1 are all 0, so each entry is
    // swapped with itself.
    EXPECT_EQ(eDIORewind(d, 0, 1), DIO_OK);
    EXPECT_EQ(doubles::randCalls() - callsBefore, 3);
    EXPECT_EQ(drawIds(d, 0, 3), (std::vector<int32_t>{0, 2, 4}));
    EXPECT_EQ(drawIds(d, 1, 1, 1), (std::vector<int32_t>{1})) << "list 1 was not written to";
    EXPECT_EQ(chunkIds(d, 2, 3), (std::vector<int32_t>{3, 3, 3}));
    // List 3 was left at its end, so the chunk wraps at once and then makes two full passes of
    // four and one more draw. With the raised count of 6 the pattern would not repeat after four.
    EXPECT_EQ(chunkIds(d, 3, 9), (std::vector<int32_t>{0, 2, 4, 1, 0, 2, 4, 1, 0}));
    // Two wraps of list 0, each a reshuffle over the built entries; the
    // generator gives zeros now, which keep the order.
    EXPECT_EQ(chunkIds(d, 0, 4), (std::vector<int32_t>{0, 2, 4, 0}));
    // Three calls for the rewind and three for each of the two wraps. List 0 stood at its end
    // before its chunk of four, so it wraps before the first ID and again before the fourth.
    EXPECT_EQ(doubles::randCalls() - callsBefore, 9);
    EXPECT_TRUE(doubles::fileCalls().empty());
  }
  expectStatesUnchanged();
}

}  // namespace
