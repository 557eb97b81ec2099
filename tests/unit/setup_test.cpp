// Set-up on the doubles: the three modes, the carved block, the lists, the
// selection rules, and the complete undo of every failure, including the
// refusal of files whose header does not describe what they hold.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/support/setup_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"

using doubles::Call;
using doubles::Op;
using testdata::Rec;

namespace {



// The 44-byte header is followed by five records of 1 flag word, 3 inputs and 1 output, so 20
// bytes each and 144 bytes in all. The positions and block sizes expected further down follow from
// these numbers.
std::vector<uint8_t> workedExample() { return testdata::fileFor(3, 1, testdata::fiveRecords()); }


// Entries of list k: word offsets from data in memory modes, file positions
// in file mode.
std::vector<int64_t> entries(const DIO *d, int k, int32_t n) {
  std::vector<int64_t> out;
  // n comes from the caller because list 3 may be read past the end of list 0 into list 1. In
  // packed mode DIO_INMEM is set as well, so packed entries also come from recPtr.
  for (int32_t i = 0; i < n; ++i)
    out.push_back((d->flags & DIO_INMEM) ? d->recPtr[k][i] - d->data : d->recOff[k][i]);
  return out;
}

// The record IDs behind list k's entries.
std::vector<int32_t> idsOf(const DIO *d, int k) {
  std::vector<int32_t> out;
  for (int64_t e : entries(d, k, d->hdr.nSet[k])) {
    int64_t rel, unit;
    // An entry points at a record's first input, not at its start. An unpacked record in memory
    // begins with its flag word, so one word comes off first: entry 11 with stride 5 gives (11 -
    // 1) / 5 = record 2. A packed record has no flag word, so entry 6 with stride 3 is record 2
    // directly.
    if (d->flags & DIO_INMEM) {
      rel = e - ((d->flags & DIO_PACKED) ? 0 : 1);
      unit = d->stride;
    } else {
      // File positions count bytes from the start of the file, so the header and the 4-byte flag
      // word come off: 88 - 44 - 4 = 40, and 40 / 20 is record 2.
      rel = e - d->hdr.dataOff - 4;
      unit = 4 * static_cast<int64_t>(d->hdr.recWords);
    }
    // A stride of 0 would make the division below crash the test program. ADD_FAILURE only records
    // the failure, so the function has to return by itself.
    if (unit <= 0) {
      ADD_FAILURE() << "no record length to turn entries into IDs";
      return out;
    }
    // This has to be an EXPECT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns a vector.
    EXPECT_EQ(rel % unit, 0) << "entry " << e << " is not at a record's first input";
    out.push_back(static_cast<int32_t>(rel / unit));
  }
  return out;
}


// The block holds, in this order and without gaps, scratch, data (memory
// modes), lists 0 to 2, the five statistics arrays and selStore, and ends
// with selStore.  The one gap allowed is 4 bytes in memory modes, exactly
// when the lists have entries and the 64-bit entries would otherwise sit off
// an 8-byte boundary: before list 0, or before data for one-word records.
void expectLayout(const DIO *d, int32_t stored, uint32_t blockBytes) {
  // A fatal failure here leaves expectLayout only; the calling test carries on with its next
  // statement.
  ASSERT_NE(d->block, nullptr);
  const DIOHdr &h = d->hdr;
  const bool inMem = (d->flags & DIO_INMEM) != 0;
  const auto *base = static_cast<const uint8_t *>(d->block);
  // Gives the byte offset of a member from the start of the block, so that the running total in
  // off can be compared with it directly.
  auto at = [base](const void *p) { return static_cast<const uint8_t *>(p) - base; };
  // A single output still takes two entries in each statistics array, one per class. No outputs
  // give 0 entries, and the five arrays then take no space.
  const int64_t nCls = h.nOut == 1 ? 2 : h.nOut;
  // The number of 32-bit words needed for one bit per input: 32 inputs give (31 >> 5) + 1 = 1 and
  // 33 give 2. The division is written this way round so that a large nIn cannot overflow.
  const int64_t selWords = h.nIn <= 0 ? 0 : ((h.nIn - 1) >> 5) + 1;

  EXPECT_EQ(at(d->scratch), 0);
  // Scratch has room for one whole file record, flag word included, even when the records held in
  // memory are packed and shorter.
  int64_t off = 4 * static_cast<int64_t>(h.recWords);
  const void *lists[3];
  int64_t entryBytes;
  if (inMem) {
    const int64_t held = 4 * static_cast<int64_t>(stored) * h.nRecs;
    const bool hasEntries = h.nSet[0] + h.nSet[1] + h.nSet[2] > 0;
    // The real address is tested, not just the offset. With a block on an 8-byte boundary, 20
    // bytes of scratch and 100 of data end at 120 and need no gap, while 20 and 80 end at 100 and
    // need 4 bytes.
    const int64_t gap = hasEntries && (reinterpret_cast<uintptr_t>(base) + off + held) % 8 != 0 ? 4 : 0;
    const int64_t gapBeforeData = stored == 1 ? gap : 0;
    EXPECT_EQ(at(d->data), off + gapBeforeData);
    // The gap is added once wherever it lies, so list 0 is expected at the same offset whether the
    // gap comes before or after data.
    off += held + gap;
    EXPECT_EQ(at(d->recPtr[0]), off) << "a gap is allowed only to align the 64-bit list entries";
    if (hasEntries) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(d->recPtr[0]) % 8, 0u);
    }
    for (int k = 0; k < 3; ++k) lists[k] = d->recPtr[k];
    // List 3 has no storage of its own. It starts where list 0 starts and runs on into list 1,
    // which works only because those two lists touch.
    EXPECT_EQ(d->recPtr[3], d->recPtr[0]);
    // The pointers of the mode not in use must be null, or a caller could follow entries of the
    // wrong width.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d->recOff[k], nullptr);
    entryBytes = 8;
  } else {
    EXPECT_EQ(d->data, nullptr);
    for (int k = 0; k < 3; ++k) lists[k] = d->recOff[k];
    EXPECT_EQ(d->recOff[3], d->recOff[0]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d->recPtr[k], nullptr);
    entryBytes = 4;
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(at(lists[k]), off) << "list " << k;
    // An empty list adds nothing, so its pointer is expected to equal the start of whatever comes
    // next.
    off += entryBytes * h.nSet[k];
  }
  for (const float *arr : {d->outMean, d->outWeight, d->outAux, d->outMin, d->outMax}) {
    EXPECT_EQ(at(arr), off);
    off += 4 * nCls;
  }
  EXPECT_EQ(at(d->selStore), off);
  off += 4 * selWords;
  // The sum is kept in 64 bits and compared with the size that was asked of the allocator, so
  // spare bytes at the end fail as surely as missing ones.
  EXPECT_EQ(off, static_cast<int64_t>(blockBytes)) << "the block ends with selStore";
}

// For a read, field a of the recorded call is the byte count asked for. The sizes therefore show
// whether the data came in one piece or record by record.
std::vector<int32_t> readSizes() {
  std::vector<int32_t> out;
  for (const Call &c : doubles::fileCalls())
    if (c.op == Op::Read) out.push_back(c.a);
  return out;
}

// Opens datasets from bytes held by the file double and reaches the object behind a handle, so
// that tests can inspect and change its fields directly.
class SetUpTest : public DoublesTest {
 protected:
  MH open(const std::vector<uint8_t> &bytes) {
    // The name is reused, so each call replaces the contents an earlier one left under it.
    doubles::fileBytes("ds") = bytes;
    MH h = mhDIOOpen("ds");
    EXPECT_NE(h, 0u);
    return h;
  }
  static DIO *dio(MH h) { return testdata::objectOf(h); }
};

// One mode's expected result for the worked example. Block size and stride are in words; list
// entries are file positions in bytes in file mode and word offsets from data otherwise; reads
// holds byte counts in call order.
struct Worked {
  const char *name;
  int32_t inMemory;
  const uint32_t *selection;
  uint32_t blockWords;
  int32_t stride, nInUsed;
  uint32_t modeFlags;
  std::vector<int64_t> list0, list1, list2;
  std::vector<int32_t> reads;
};

// The block sizes add up as follows. File mode: 5 scratch words, 5 list entries of one word, 5 x 2
// statistics and 1 word of selStore make 21. Memory mode: 5 + 25 data words + 5 entries of two
// words + 10 + 1 = 51. Packed mode holds 3 words per record instead of 5, hence 41.
TEST_F(SetUpTest, WorkedExampleInEachMode) {
  // File mode and packed mode fetch one 20-byte record at a time; unpacked memory mode takes all
  // 100 bytes in one read.
  const std::vector<int32_t> fiveRecordReads(5, 20);
  const std::vector<Worked> cases = {
      {"file", 0, nullptr, 21, 0, 3, 0, {48, 88, 128}, {68}, {108}, fiveRecordReads},
      {"memory", 1, nullptr, 51, 5, 3, DIO_INMEM, {1, 11, 21}, {6}, {16}, {100}},
      {"packed", 1, kInputs0And2, 41, 3, 2, DIO_INMEM | DIO_PACKED, {0, 6, 12}, {3}, {9},
       fiveRecordReads},
  };
  const std::vector<uint8_t> file = workedExample();
  for (const Worked &c : cases) {
    SCOPED_TRACE(c.name);
    MH h = open(file);
    DIO *d = dio(h);
    const int32_t cursors[4] = {2, 1, 0, 3};  // as earlier draws would leave them
    for (int k = 0; k < 4; ++k) d->cursor[k] = cursors[k];
    uint32_t rec[5];
    // Reading a record first moves filePos off 0. Without this the later check that set-up leaves
    // it at 0 would hold even if set-up did nothing about it.
    ASSERT_EQ(eDIOReadRec(h, rec, 0), DIO_OK);
    ASSERT_NE(d->filePos, 0);

    const int before = doubles::allocations();
    doubles::clearFileCalls();
    ASSERT_EQ(eDIOSetUp(h, c.inMemory, c.selection, kRandState), DIO_OK);

    ASSERT_EQ(doubles::allocations() - before, 3) << "block, class table, class table block";
    // The count taken before the call is also the index of the first allocation set-up makes, and
    // that one is the block.
    const uint32_t blockBytes = doubles::allocationSizes()[static_cast<size_t>(before)];
    EXPECT_EQ(blockBytes, 4 * c.blockWords);
    expectLayout(d, c.stride, blockBytes);
    EXPECT_EQ(d->flags, DIO_READ | DIO_SETUP | c.modeFlags | DIO_CLASSES | DIO_PROBS | DIO_ONEHOT |
                            DIO_STATS);
    EXPECT_EQ(d->stride, c.stride);
    EXPECT_EQ(d->nInUsed, c.nInUsed);
    EXPECT_EQ(d->selWords, 1);
    EXPECT_EQ(d->randState, kRandState);
    EXPECT_EQ(d->filePos, 0);
    EXPECT_EQ(d->selActive, nullptr);
    EXPECT_NE(d->classTab, nullptr);
    EXPECT_EQ(d->classTab, d->classTabOwn);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d->cursor[k], cursors[k]) << "cursor " << k;
    EXPECT_EQ(d->selStore[0], 0u);
    // The bit patterns are compared, not the values, because a negative zero would equal 0.0f and
    // pass.
    EXPECT_EQ(testbytes::bits(d->outAux[0]) | testbytes::bits(d->outAux[1]), 0u);

    EXPECT_EQ(entries(d, 0, 3), c.list0);
    EXPECT_EQ(entries(d, 1, 1), c.list1);
    EXPECT_EQ(entries(d, 2, 1), c.list2);
    std::vector<int64_t> list3 = c.list0;
    list3.insert(list3.end(), c.list1.begin(), c.list1.end());
    // Four entries are read through the start of list 0, so the last of them is list 1's only
    // entry.
    EXPECT_EQ(entries(d, 3, 4), list3) << "list 3 is list 0 followed by list 1";

    // One pass from dataOff: the last positioning before the first read goes
    // to 44, nothing repositions after it, and file mode asks for the
    // position right before each record.
    EXPECT_EQ(readSizes(), c.reads);
    const auto &calls = doubles::fileCalls();
    size_t first = 0;
    while (first < calls.size() && calls[first].op != Op::Read) ++first;
    ASSERT_LT(first, calls.size());
    // For a seek, a is the offset and b the origin. Seeks relative to the current position are
    // passed over here, because file mode uses them to ask where it is and they move nothing.
    const Call *lastMove = nullptr;
    for (size_t i = 0; i < first; ++i)
      if (calls[i].op == Op::Seek && calls[i].b != XDIO_SEEK_CUR) lastMove = &calls[i];
    ASSERT_NE(lastMove, nullptr);
    EXPECT_EQ(lastMove->b, XDIO_SEEK_SET);
    EXPECT_EQ(lastMove->a, 44);
    for (size_t i = first; i < calls.size(); ++i) {
      EXPECT_FALSE(calls[i].op == Op::Seek && calls[i].b != XDIO_SEEK_CUR) << "call " << i;
      if (calls[i].op == Op::Read && c.inMemory == 0) {
        // The line below looks at the call before this one, so a read at index 0 has to stop the
        // test first.
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(calls[i - 1].op == Op::Seek && calls[i - 1].b == XDIO_SEEK_CUR &&
                    calls[i - 1].a == 0)
            << "read " << i << " without a position query before it";
      }
    }
    // One position query per record gives 5 in file mode. Memory modes work out their entries from
    // the stride and need none.
    EXPECT_EQ(doubles::countSeeks(XDIO_SEEK_CUR), c.inMemory ? 0 : 5);

    if (c.selection == nullptr && c.inMemory) {
      // Unpacked memory mode holds the file's data area word for word, flag words included: 5
      // records of 5 words from byte 44 on.
      EXPECT_EQ(std::vector<uint32_t>(d->data, d->data + 25), testbytes::wordsOf(file, 44, 25));
    } else if (c.selection != nullptr) {
      std::vector<uint32_t> packed;
      const std::vector<Rec> recs = testdata::fiveRecords();
      // A packed record is the chosen inputs in ascending order and then the output, without the
      // flag word.
      for (const Rec &r : recs)
        packed.insert(packed.end(), {r.inputs[0], r.inputs[2], testbytes::bits(r.outputs[0])});
      EXPECT_EQ(std::vector<uint32_t>(d->data, d->data + 15), packed);
    }
    EXPECT_EQ(eDIOClose(h), DIO_OK);
  }
}

TEST_F(SetUpTest, MemoryModeEntriesAreEightByteAlignedAfterAnOddDataArea) {
  // Four records of 5 words: scratch and data end on a 4-byte boundary, so
  // the address lists need the 4-byte gap; file mode's 32-bit lists need none.
  std::vector<Rec> recs = testdata::fiveRecords();
  recs.pop_back();
  const std::vector<uint8_t> file = testdata::fileFor(3, 1, recs);
  // File mode: 20 scratch + 4 x 4 list bytes + 40 statistics + 4 selStore = 80. Memory mode: 20 +
  // 80 data + 4 gap + 4 x 8 + 44 = 180. Packed mode: 20 + 48 + 4 + 32 + 44 = 148.
  const uint32_t expectedBytes[3] = {80, 180, 148};
  const int32_t stored[3] = {0, 5, 3};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(kModes[m].name);
    MH h = open(file);
    const int before = doubles::allocations();
    ASSERT_EQ(eDIOSetUp(h, kModes[m].inMemory, kModes[m].selection, 0), DIO_OK);
    const uint32_t blockBytes = doubles::allocationSizes()[static_cast<size_t>(before)];
    EXPECT_EQ(blockBytes, expectedBytes[m]);
    expectLayout(dio(h), stored[m], blockBytes);
    // With record 4 gone, list 0 holds 0 and 2 and list 1 holds 1; record 3 is in list 2 and so
    // stays out of list 3.
    EXPECT_EQ(idsOf(dio(h), 3), (std::vector<int32_t>{0, 2, 1}));
    eDIOClose(h);
  }
}

// A gap of 4 bytes is as long as one of these records. Placed after data it would look like one
// more record to anything that derives the record count from the distance between data and the
// lists, so it goes before data.
TEST_F(SetUpTest, OneWordRecordsKeepEntriesAlignedAndEveryRecordReachable) {
  // Records held as one word (no inputs and no outputs, or one packed input
  // and no outputs) cannot carry the alignment gap after data without
  // blurring how many records are held; with no list entries there is
  // nothing to align at all.
  const uint32_t firstInput[1] = {0x1};
  struct Case {
    const char *name;
    int32_t nIn;
    const uint32_t *selection;
    int32_t nRecs;
    uint32_t blockBytes;
  };
  // Two flag-only records: 4 scratch bytes and 8 of data end at 12, so 4 bytes of gap and three
  // 8-byte entries give 40. Three records end at 16, need no gap and have four entries, hence 48.
  // Two records of two inputs with one packed: 12 + 4 gap + 8 + 24 + 4 selStore = 52.
  const Case cases[] = {
      {"flag words only, none", 0, nullptr, 0, 4},
      {"flag words only, two (gap)", 0, nullptr, 2, 40},
      {"flag words only, three", 0, nullptr, 3, 48},
      {"one packed input, none", 2, firstInput, 0, 16},
      {"one packed input, one", 2, firstInput, 1, 28},
      {"one packed input, two (gap)", 2, firstInput, 2, 52},
      {"the one input of the dataset, packed", 1, firstInput, 2, 44},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> recs;
    for (int32_t r = 0; r < c.nRecs; ++r) {
      // Even records are in list 0 alone and odd ones in lists 0 and 1, so two records already
      // make three entries.
      Rec rec{r % 2 == 0 ? 0x1u : 0x3u, {}, {}};
      for (int32_t i = 0; i < c.nIn; ++i) rec.inputs.push_back(static_cast<uint32_t>(100 * r + i));
      recs.push_back(rec);
    }
    MH h = open(testdata::fileFor(c.nIn, 0, recs));
    DIO *d = dio(h);
    const int before = doubles::allocations();
    ASSERT_EQ(eDIOSetUp(h, 1, c.selection, 0), DIO_OK);
    const uint32_t blockBytes = doubles::allocationSizes()[static_cast<size_t>(before)];
    EXPECT_EQ(blockBytes, c.blockBytes);
    expectLayout(d, 1, blockBytes);
    EXPECT_EQ(d->flags & DIO_PACKED, c.selection != nullptr ? DIO_PACKED : 0u);
    // List 3: every record (list 0), then the odd ones (list 1), as drawn.
    std::vector<int32_t> list3;
    for (int32_t r = 0; r < c.nRecs; ++r) list3.push_back(r);
    for (int32_t r = 1; r < c.nRecs; r += 2) list3.push_back(r);
    EXPECT_EQ(idsOf(d, 3), list3);
    // One element more than the list needs is allotted and dropped again before the comparison.
    std::vector<int32_t> drawn(list3.size() + 1, -1);
    if (c.nRecs > 0) {
      // Draws list 3 exactly to its end, so that the single draw after it has to wrap round to the
      // first entry.
      ASSERT_EQ(eDIODataChunk(d, 3, static_cast<int32_t>(list3.size()), drawn.data()), DIO_OK);
      drawn.pop_back();
      EXPECT_EQ(drawn, list3);
      int32_t id = -1;
      ASSERT_EQ(eDIONxtDataID(d, 3, 1, &id), DIO_OK);
      EXPECT_EQ(id, 0) << "wrapped to the first entry";
    }
    for (int32_t r = 0; r < c.nRecs; ++r) {
      void *inputs = nullptr;
      float *outputs = nullptr;
      ASSERT_EQ(eDIODataByID(d, r, &inputs, &outputs), DIO_OK);
      if (c.selection != nullptr) {
        // The first input was written as 100 times the record number, so a data pointer that is
        // off by the gap shows up as a wrong value.
        EXPECT_EQ(*static_cast<uint32_t *>(inputs), static_cast<uint32_t>(100 * r));
      }
    }
    void *inputs = nullptr;
    float *outputs = nullptr;
    // nRecs is the first ID that does not exist. It must be refused even where a gap was needed,
    // and with no records that makes ID 0 invalid.
    EXPECT_EQ(eDIODataByID(d, c.nRecs, &inputs, &outputs), DIO_ERR_ARG);
    eDIOClose(h);
  }
}

// hasMask tells passing no selection at all from passing one that chooses nothing; an empty mask
// vector alone could not.
struct SelectionCase {
  const char *name;
  int32_t inMemory;
  bool hasMask;
  std::vector<uint32_t> mask;
  bool packed;
};

// With three inputs only bits 0 to 2 count. 0xFFFFFFF8 has none of them set, so nothing is packed,
// while 0xFFFFFFFD has bits 0 and 2 and gives nInUsed 2 and a stride of 2 + 1 output = 3.
TEST_F(SetUpTest, SelectionPacksOnlyInMemoryModeAndOnlyWithAnInputChosen) {
  const std::vector<SelectionCase> cases = {
      {"file mode ignores a selection", 0, true, {0x5}, false},
      {"memory mode without a selection", 1, false, {}, false},
      {"a selection of no input", 1, true, {0x0}, false},
      {"bits only at nIn and above", 1, true, {0xFFFFFFF8}, false},
      {"bits at nIn and above are not counted", 1, true, {0xFFFFFFFD}, true},
  };
  const std::vector<uint8_t> file = workedExample();
  for (const SelectionCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint32_t[]> mask = testdata::maskOf(c.mask);
    MH h = open(file);
    DIO *d = dio(h);
    const int before = doubles::allocations();
    doubles::clearFileCalls();
    ASSERT_EQ(eDIOSetUp(h, c.inMemory, c.hasMask ? mask.get() : nullptr, 0), DIO_OK);
    const uint32_t blockBytes = doubles::allocationSizes()[static_cast<size_t>(before)];
    if (c.packed) {
      EXPECT_EQ(d->flags & (DIO_INMEM | DIO_PACKED), DIO_INMEM | DIO_PACKED);
      EXPECT_EQ(d->nInUsed, 2);
      EXPECT_EQ(d->stride, 3);
      EXPECT_EQ(blockBytes, 164u);
      // With a stride of 3, record 1 starts at word 3.
      EXPECT_EQ(d->data[3], 101u);  // record 1: inputs 0 and 2, then the output
      EXPECT_EQ(d->data[4], 103u);
    } else if (c.inMemory) {
      EXPECT_EQ(d->flags & (DIO_INMEM | DIO_PACKED), DIO_INMEM);
      EXPECT_EQ(d->nInUsed, 3);
      EXPECT_EQ(d->stride, 5);
      EXPECT_EQ(blockBytes, 204u);
      // A selection that chooses no input has to end up the same as no selection, down to the
      // single bulk read.
      EXPECT_EQ(readSizes(), (std::vector<int32_t>{100})) << "the data area in one read";
    } else {
      EXPECT_EQ(d->flags & (DIO_INMEM | DIO_PACKED), 0u);
      EXPECT_EQ(d->nInUsed, 3);
      EXPECT_EQ(d->stride, 0);
      EXPECT_EQ(blockBytes, 84u);
      EXPECT_EQ(entries(d, 0, 3), (std::vector<int64_t>{48, 88, 128}));
    }
    eDIOClose(h);
  }
}

// The expected choice and word count for one mask. An empty selected list stands for a mask with
// no bit below nIn, for which unpacked records are expected.
struct WideCase {
  const char *name;
  int32_t nIn;
  std::vector<uint32_t> mask;  // exactly the words a dataset of nIn inputs owns
  std::vector<int32_t> selected;
  int32_t selWords;
};

// Inputs i < nIn whose bit is set, in ascending order.
std::vector<int32_t> chosen(const std::vector<uint32_t> &mask, int32_t nIn) {
  std::vector<int32_t> out;
  // Input i is bit i % 32 of word i / 32, so input 48 is bit 16 of word 1. Stopping at nIn leaves
  // the unused high bits of the last word out.
  for (int32_t i = 0; i < nIn; ++i)
    if ((mask[static_cast<size_t>(i / 32)] >> (i % 32)) & 1u) out.push_back(i);
  return out;
}

// The masks cover choices that cross a word boundary, end within a word or fill it exactly. For 70
// inputs the third word counts for bits 0 to 5 only, although all 32 are set.
TEST_F(SetUpTest, SelectionReadsOnlyTheWordsThatHoldTheInputs) {
  const std::vector<uint32_t> ragged = {0x55555555u, 0xAAAAAAAAu, 0xFFFFFFFFu};
  const std::vector<uint32_t> halves = {0xFFFF0000u, 0x0000FFFFu};
  const std::vector<uint32_t> ends = {0x80000001u, 0x00010000u};
  const std::vector<uint32_t> all(35, 0xFFFFFFFFu);
  const std::vector<WideCase> cases = {
      {"70 inputs, alternate bits, a partial last word", 70, ragged, chosen(ragged, 70), 3},
      {"48 inputs, the high half of a word, then the low half", 48, halves, chosen(halves, 48), 2},
      {"49 inputs, the first, 32nd and last", 49, ends, chosen(ends, 49), 2},
      {"1,100 inputs, all chosen", 1100, all, chosen(all, 1100), 35},
      {"32 inputs, last one chosen", 32, {0x80000000u}, {31}, 1},
      {"33 inputs, word 1 counts bit 0 only", 33, {0x1, 0xFFFFFFFFu}, {0, 32}, 2},
      {"33 inputs, nothing below nIn", 33, {0x0, 0xFFFFFFFEu}, {}, 2},
      {"no inputs: the mask is not read at all", 0, {}, {}, 0},
  };
  for (const WideCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rec> recs;
    const uint32_t flags[3] = {0x1, 0x2, 0x1};
    for (uint32_t r = 0; r < 3; ++r) {
      Rec rec{flags[r], {}, {static_cast<float>(r % 2)}};
      // The same input differs by 1000 from one record to the next and neighbouring inputs differ
      // by 1, so a copy from the wrong record or the wrong bit is noticed.
      for (int32_t i = 0; i < c.nIn; ++i) rec.inputs.push_back(1000 * r + static_cast<uint32_t>(i));
      recs.push_back(rec);
    }
    const std::vector<uint8_t> file = testdata::fileFor(c.nIn, 1, recs);
    std::unique_ptr<uint32_t[]> mask = testdata::maskOf(c.mask);
    MH h = open(file);
    DIO *d = dio(h);
    const int before = doubles::allocations();
    ASSERT_EQ(eDIOSetUp(h, 1, mask.get(), 0), DIO_OK);
    EXPECT_EQ(d->selWords, c.selWords);
    const bool packed = !c.selected.empty();
    EXPECT_EQ((d->flags & DIO_PACKED) != 0, packed);
    // A packed record is the chosen inputs and one output; an unpacked one adds the flag word to
    // all inputs and the output. For inputs 0 and 32 of 33 that is 3 words against 35.
    const int32_t stored = packed ? static_cast<int32_t>(c.selected.size()) + 1 : c.nIn + 2;
    EXPECT_EQ(d->stride, stored);
    EXPECT_EQ(d->nInUsed, packed ? static_cast<int32_t>(c.selected.size()) : c.nIn);
    expectLayout(d, stored, doubles::allocationSizes()[static_cast<size_t>(before)]);
    std::vector<uint32_t> expected;
    if (packed) {
      for (const Rec &r : recs) {
        for (int32_t i : c.selected) expected.push_back(r.inputs[static_cast<size_t>(i)]);
        expected.push_back(testbytes::bits(r.outputs[0]));
      }
    } else {
      expected = testbytes::wordsOf(file, 44, 3 * static_cast<size_t>(c.nIn + 2));
    }
    EXPECT_EQ(std::vector<uint32_t>(d->data, d->data + expected.size()), expected);
    EXPECT_EQ(idsOf(d, 3), (std::vector<int32_t>{0, 2, 1}));
    eDIOClose(h);
  }
}

// The class statistics are taken over the records of lists 0 and 1, so a dataset with outputs
// needs at least one record there. The refusal must come before memory is committed.
TEST_F(SetUpTest, OutputsWithoutRecordsOfListsZeroOrOneFailBeforeAnyAllocation) {
  std::vector<Rec> listTwoOnly = testdata::fiveRecords();
  for (Rec &r : listTwoOnly) r.flag = 0x4;
  // One record in no list at all joins those in list 2, so neither kind may count as data for the
  // statistics.
  listTwoOnly[1].flag = 0x0;
  const std::vector<std::vector<uint8_t>> files = {testdata::fileFor(3, 1, {}),
                                                   testdata::fileFor(3, 1, listTwoOnly)};
  for (size_t f = 0; f < files.size(); ++f) {
    for (const SetUpMode &m : kModes) {
      SCOPED_TRACE(std::string(m.name) + (f == 0 ? ", no records" : ", list 2 and no list"));
      MH h = open(files[f]);
      const int before = doubles::allocations();
      EXPECT_EQ(eDIOSetUp(h, m.inMemory, m.selection, kRandState), DIO_ERR_NODATA);
      EXPECT_EQ(doubles::allocations(), before);
      expectNotSetUp(dio(h));
      eDIOClose(h);
    }
  }
}

// Without outputs there is nothing to compute statistics from, so set-up has to succeed even with
// no records. It still creates a class table record, but with no block behind it, which makes two
// allocations instead of three.
TEST_F(SetUpTest, NoOutputsNeedNoRecordsAndLeaveTheClassTableUninitialised) {
  std::vector<Rec> recs;
  for (uint32_t flag : {0x4u, 0x0u, 0x4u}) recs.push_back(Rec{flag, {7, 8, 9}, {}});
  const std::vector<std::vector<uint8_t>> files = {testdata::fileFor(3, 0, {}),
                                                   testdata::fileFor(3, 0, recs)};
  for (size_t f = 0; f < files.size(); ++f) {
    for (const SetUpMode &m : kModes) {
      SCOPED_TRACE(std::string(m.name) + (f == 0 ? ", no records" : ", three records"));
      MH h = open(files[f]);
      DIO *d = dio(h);
      const int before = doubles::allocations();
      ASSERT_EQ(eDIOSetUp(h, m.inMemory, m.selection, kRandState), DIO_OK);
      EXPECT_EQ(doubles::allocations() - before, 2) << "the block and the class table record";
      const bool inMem = m.inMemory != 0;
      EXPECT_EQ(d->flags, DIO_READ | DIO_SETUP | (inMem ? DIO_INMEM : 0u) |
                              (m.selection != nullptr ? DIO_PACKED : 0u))
          << "no statistics flags without outputs";
      // Two of the three inputs are chosen, and there is no output to add, so a packed record has
      // 2 words; unpacked it has the flag word and 3 inputs.
      expectLayout(d, m.selection != nullptr ? 2 : 4,
                   doubles::allocationSizes()[static_cast<size_t>(before)]);
      // Arrays of zero length all start where selStore starts.
      EXPECT_EQ(static_cast<void *>(d->outMean), static_cast<void *>(d->selStore))
          << "the five statistics arrays are empty";
      ASSERT_NE(d->classTab, nullptr);
      EXPECT_EQ(d->classTab->capacity, 0);
      EXPECT_EQ(d->classTab->block, nullptr);
      // Records 0 and 2 carry 0x4, and record 1 carries no flag and must not turn up here.
      const std::vector<int32_t> list2 = f == 0 ? std::vector<int32_t>{} : std::vector<int32_t>{0, 2};
      EXPECT_EQ(idsOf(d, 2), list2);
      eDIOClose(h);
    }
  }
}

TEST_F(SetUpTest, AnEmptyDatasetLeavesItsScratchRecordUntouched) {
  // The allocator double fills new blocks with 0xA5: what set-up does not
  // clear still holds the fill, so no page of it needs to be committed.
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    MH h = open(testdata::fileFor(40, 0, {}));
    DIO *d = dio(h);
    ASSERT_EQ(eDIOSetUp(h, m.inMemory, m.selection, kRandState), DIO_OK);
    // 40 inputs and the flag word make 41 scratch words. The loop uses ASSERT so that one failure
    // does not repeat for the remaining words.
    for (int32_t w = 0; w < 41; ++w) ASSERT_EQ(d->scratch[w], 0xA5A5A5A5u) << w;
    ASSERT_EQ(d->selWords, 2);
    EXPECT_EQ(d->selStore[0], 0u);
    EXPECT_EQ(d->selStore[1], 0u);
    eDIOClose(h);
  }
}

// Because new blocks come filled with 0xA5 from the allocator double, a zero found here was
// written by set-up and not there by luck.
TEST_F(SetUpTest, EverythingButTheLoadedDataIsCleared) {
  const std::vector<Rec> recs = testdata::fiveRecords();
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    MH h = open(testdata::fileFor(3, 1, recs));
    DIO *d = dio(h);
    ASSERT_EQ(eDIOSetUp(h, m.inMemory, m.selection, kRandState), DIO_OK);
    EXPECT_EQ(d->outAux[0], 0.0f);
    EXPECT_EQ(d->outAux[1], 0.0f);
    EXPECT_EQ(d->selStore[0], 0u);
    // Unpacked memory mode reads straight into data, so its scratch must still be zero. The other
    // two modes are left out of this check.
    if (m.inMemory && m.selection == nullptr) {
      for (int32_t w = 0; w < 5; ++w) EXPECT_EQ(d->scratch[w], 0u) << "scratch is never read into here";
    }
    eDIOClose(h);
  }
}

// Counting record 0 twice would give 2 / 5 = 0.4, and counting records 1 and 4 would give 3 / 6 =
// 0.5, so each mistake has its own wrong mean.
TEST_F(SetUpTest, FlagWordFilesARecordIntoEachListItNamesAndNoOther) {
  // 0x7 is in every list (twice in list 3) and counted once by the
  // statistics; 0 and bits above 0x4 put a record in no list, yet memory
  // modes still hold it.  Counted outputs 1, 0, 0, 0 give the mean 0.25:
  // counting record 0 twice, or records 1 and 4 at all, would change it.
  const std::vector<Rec> recs = {{0x7, {1, 2}, {1}},        {0x0, {11, 12}, {1}},
                                 {0x1, {21, 22}, {0}},       {0x2, {31, 32}, {0}},
                                 {0xFFFFFFF8u, {41, 42}, {1}}, {0x1, {51, 52}, {0}}};
  const std::vector<uint8_t> file = testdata::fileFor(2, 1, recs);
  // Bit 1 chooses the second input, so a packed record is that input and the output, 2 words, and
  // record 4 starts at word 8.
  const uint32_t secondInput[1] = {0x2};
  const SetUpMode modes[3] = {{"file", 0, nullptr}, {"memory", 1, nullptr}, {"packed", 1, secondInput}};
  for (const SetUpMode &m : modes) {
    SCOPED_TRACE(m.name);
    MH h = open(file);
    DIO *d = dio(h);
    ASSERT_EQ(eDIOSetUp(h, m.inMemory, m.selection, 0), DIO_OK);
    EXPECT_EQ(idsOf(d, 0), (std::vector<int32_t>{0, 2, 5}));
    EXPECT_EQ(idsOf(d, 1), (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(idsOf(d, 2), (std::vector<int32_t>{0}));
    EXPECT_EQ(idsOf(d, 3), (std::vector<int32_t>{0, 2, 5, 0, 3}));
    EXPECT_EQ(d->outMean[0], 0.25f);
    if (m.inMemory && m.selection == nullptr) {
      EXPECT_EQ(d->data[1 * 4], 0u) << "record 1 is held with its flag word";
      EXPECT_EQ(d->data[4 * 4 + 1], 41u);
    } else if (m.selection != nullptr) {
      EXPECT_EQ(d->data[1 * 2], 12u) << "every record gets a packed copy";
      EXPECT_EQ(d->data[4 * 2], 42u);
    }
    eDIOClose(h);
  }
}

// Set-up may be called again on the same object, here switching from memory to file mode. What the
// first call allocated must go, while the cursors belong to the object and must outlast success
// and failure alike.
TEST_F(SetUpTest, RepeatedSetUpReleasesTheEarlierOneAndKeepsTheCursors) {
  MH h = open(workedExample());
  DIO *d = dio(h);
  ASSERT_EQ(eDIOSetUp(h, 1, nullptr, 1), DIO_OK);
  EXPECT_EQ(doubles::liveBlocks(), 4) << "object, block, class table, its block";
  const int32_t cursors[4] = {1, 0, 1, 2};
  for (int k = 0; k < 4; ++k) d->cursor[k] = cursors[k];

  // The changed mode shows whether old state leaks through: data and the recPtr entries of the
  // first set-up have to be null afterwards, not left pointing into a released block.
  ASSERT_EQ(eDIOSetUp(h, 0, nullptr, 2), DIO_OK);
  EXPECT_EQ(doubles::liveBlocks(), 4) << "the first set-up's block and table were released";
  EXPECT_EQ(doubles::badFrees(), 0);
  EXPECT_EQ(d->flags & (DIO_INMEM | DIO_PACKED), 0u);
  EXPECT_EQ(d->data, nullptr);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d->recPtr[k], nullptr);
  EXPECT_EQ(entries(d, 0, 3), (std::vector<int64_t>{48, 88, 128}));
  EXPECT_EQ(d->randState, 2u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d->cursor[k], cursors[k]) << "cursor " << k;

  // A failing set-up discards the earlier one as well.
  doubles::fileBytes("ds").resize(44 + 4 * 20);
  // The object still believes in five records, but the file now holds four, so set-up fails after
  // the earlier one has been given up.
  EXPECT_EQ(eDIOSetUp(h, 1, nullptr, 3), DIO_ERR_READ);
  expectNotSetUp(d);
  // What is left is the object itself; the block and the class table of the second set-up are gone
  // too.
  EXPECT_EQ(doubles::liveBlocks(), 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(d->cursor[k], cursors[k]) << "cursor " << k;
  eDIOClose(h);
}

// The undo has to take away what set-up added and nothing more. An object opened for writing must
// come back with both its read and its write flag.
TEST_F(SetUpTest, WriterObjectKeepsItsWriteFlagThroughSetUpAndItsUndo) {
  doubles::fileBytes("w") = workedExample();
  MH h = mhDIONew("w", 3, 1, 0, 0);  // takes the dataset over
  ASSERT_NE(h, 0u);
  DIO *d = dio(h);
  ASSERT_EQ(d->hdr.nRecs, 5);
  ASSERT_EQ(eDIOSetUp(h, 1, nullptr, 0), DIO_OK);
  EXPECT_EQ(d->flags & (DIO_READ | DIO_WRITE | DIO_SETUP), DIO_READ | DIO_WRITE | DIO_SETUP);
  EXPECT_EQ(d->filePos, 0);
  // Set up once already, the object now fails at the first allocation of its second set-up, so the
  // earlier state has to be undone as well.
  doubles::failAllocNth(1);
  EXPECT_EQ(eDIOSetUp(h, 1, nullptr, 0), DIO_ERR_NOMEM);
  expectNotSetUp(d, DIO_READ | DIO_WRITE);
  eDIOClose(h);
}

// These refusals differ from the other failures: they come before anything is released, so a
// set-up that was in place must still be there and usable.
TEST_F(SetUpTest, HandleNamingNothingOrObjectWithoutReadableFileChangesNothing) {
  EXPECT_EQ(eDIOSetUp(0, 1, nullptr, 0), DIO_ERR_HANDLE);
  MH gone = open(workedExample());
  eDIOClose(gone);
  doubles::clearFileCalls();
  const int allocs = doubles::allocations();
  EXPECT_EQ(eDIOSetUp(gone, 1, nullptr, 0), DIO_ERR_HANDLE);
  EXPECT_EQ(doubles::allocations(), allocs);
  EXPECT_TRUE(doubles::fileCalls().empty());

  // Both refusals come before the earlier set-up is released.
  MH h = open(workedExample());
  DIO *d = dio(h);
  ASSERT_EQ(eDIOSetUp(h, 1, nullptr, 5), DIO_OK);
  // These copies are compared after both refusals, to show that neither the flags nor the block
  // changed.
  const uint32_t flags = d->flags;
  void *block = d->block;
  const int32_t fd = d->fd;
  doubles::clearFileCalls();
  const int allocsBefore = doubles::allocations();

  // The two conditions are tried one at a time, with the field put back in between, so that each
  // is shown to cause the refusal by itself.
  d->fd = -1;
  EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 6), DIO_ERR_NOTOPEN);
  d->fd = fd;
  d->flags &= ~DIO_READ;
  EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 6), DIO_ERR_NOTOPEN);
  d->flags |= DIO_READ;

  EXPECT_EQ(d->flags, flags);
  EXPECT_EQ(d->block, block);
  // Still 5 from the first set-up, so the 6 passed to the refused calls was not stored.
  EXPECT_EQ(d->randState, 5u);
  EXPECT_EQ(doubles::allocations(), allocsBefore);
  EXPECT_TRUE(doubles::fileCalls().empty());
  EXPECT_EQ(doubles::liveBlocks(), 4);
  eDIOClose(h);
}

// Set-up is first run without faults to count its calls, and then repeated with a fault at each of
// them in turn. The number of cases thus follows the code under test and need not be kept up to
// date by hand.
TEST_F(SetUpTest, EveryFailingAllocationReadOrQueryUndoesTheWholeSetUp) {
  const std::vector<uint8_t> file = workedExample();
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    // A clean run tells which calls set-up makes.
    MH h = open(file);
    int before = doubles::allocations();
    doubles::clearFileCalls();
    ASSERT_EQ(eDIOSetUp(h, m.inMemory, m.selection, kRandState), DIO_OK);
    const int allocs = doubles::allocations() - before;
    const int reads = doubles::countCalls(Op::Read);
    // Holds the place of the file-size query among all seeks, counted from 1, because faults are
    // injected by operation and number. Zero means none was seen.
    int sizeQuery = 0;
    std::vector<int> positionQueries;
    int seeks = 0;
    for (const Call &c : doubles::fileCalls()) {
      if (c.op != Op::Seek) continue;
      // All seeks are counted, whatever their origin, since the injected fault counts them that
      // way too; numbering only the queries would strike the wrong call.
      ++seeks;
      if (c.b == XDIO_SEEK_END && sizeQuery == 0) sizeQuery = seeks;
      if (c.b == XDIO_SEEK_CUR && c.a == 0) positionQueries.push_back(seeks);
    }
    eDIOClose(h);
    EXPECT_EQ(allocs, 3);
    EXPECT_NE(sizeQuery, 0) << "set-up never asked for the file's size";

    // Each fault strikes the second of two set-ups, so that the first one's
    // state must go as well.
    auto attempt = [&](const std::string &what, const std::function<void()> &inject,
                       int32_t expected) {
      SCOPED_TRACE(what);
      // A new object per fault keeps an earlier failure from affecting the next one.
      MH g = open(file);
      ASSERT_EQ(eDIOSetUp(g, m.inMemory, m.selection, kRandState), DIO_OK);
      // The fault is armed after the first set-up has finished, so that n counts calls of the
      // second.
      inject();
      const int32_t rc = eDIOSetUp(g, m.inMemory, m.selection, kRandState);
      EXPECT_EQ(rc, expected);
      if (rc != DIO_OK) {  // a set-up that went through is reported above, once
        expectNotSetUp(dio(g));
        EXPECT_EQ(doubles::liveBlocks(), 1) << "only the object itself";
      }
      eDIOClose(g);
    };
    for (int n = 1; n <= allocs; ++n)
      attempt("allocation " + std::to_string(n), [n] { doubles::failAllocNth(n); }, DIO_ERR_NOMEM);
    // Each read is tried twice: once failing outright and once delivering just 4 bytes. A short
    // read must count as a failure too, or the rest of the record would be used without having
    // been loaded.
    for (int n = 1; n <= reads; ++n) {
      attempt("read " + std::to_string(n) + " fails", [n] { doubles::failNth(Op::Read, n, -1); },
              DIO_ERR_READ);
      attempt("read " + std::to_string(n) + " short", [n] { doubles::failNth(Op::Read, n, 4); },
              DIO_ERR_READ);
    }
    // A missing query was already reported above, and 0 is not the number of any call.
    if (sizeQuery != 0)
      attempt("file-size query", [sizeQuery] { doubles::failNth(Op::Seek, sizeQuery, -1); },
              DIO_ERR_READ);
    for (int n : positionQueries)
      attempt("position query " + std::to_string(n),
              [n] { doubles::failNth(Op::Seek, n, -1); }, DIO_ERR_READ);
  }
}

// One way to damage the worked example. breakHeader changes the header before the file is built
// and cut then shortens the file; a cut of 100 takes off all five records and leaves the 44-byte
// header.
struct Corrupt {
  const char *name;
  std::function<void(DIOHdr &)> breakHeader;
  size_t cut;         // bytes taken off the end of the file
  int32_t codes[3];   // file, memory, packed
  bool beforeBlock;   // refused before anything is allocated or read
  bool noOutputs;     // the worked example without its output
};

// Opening the file succeeds with all of these headers, so it falls to set-up to refuse them.
// Contradictions within the header or with the file's length must be found before allocating;
// counters that merely disagree with the flag words are found while the records are filed.
TEST_F(SetUpTest, CorruptHeaderIsRefusedWithoutTouchingMemoryOutsideTheBlock) {
  const int32_t R = DIO_ERR_READ, M = DIO_ERR_NOMEM;
  // Sets all four counters at once, so that a case can keep nSet[3] equal to nSet[0] + nSet[1] and
  // be wrong in one respect only. The inner lambda copies the numbers because it outlives this
  // call.
  auto counts = [](int32_t n0, int32_t n1, int32_t n2, int32_t n3) {
    return [=](DIOHdr &h) {
      h.nSet[0] = n0;
      h.nSet[1] = n1;
      h.nSet[2] = n2;
      h.nSet[3] = n3;
    };
  };
  // Shapes of one record whose block reaches 2^32 bytes (file mode: 2 +
  // nIn + selWords + 6 nOut words = 2^30) and 4 bytes below it.
  auto hugeRecord = [](int32_t nIn, int32_t nOut) {
    // For nIn 1 and nOut 178956970 the sum is 2 + 1 + 1 + 1073741820 = 2^30 words, whose byte
    // count no longer fits in 32 bits. Memory modes also hold the record itself, so they exceed
    // the limit for the smaller shape too, where file mode gets as far as finding the file too
    // short.
    return [=](DIOHdr &h) {
      h.nRecs = 1;
      h.nIn = nIn;
      h.nOut = nOut;
      h.recWords = 1 + nIn + nOut;
      h.nSet[0] = 1;
      h.nSet[1] = h.nSet[2] = 0;
      h.nSet[3] = 1;
    };
  };
  // Several cases keep the other fields consistent so that one check alone can catch them: nIn -1
  // comes with recWords 1 - 1 + 1 = 1. 107374181 records of 20 bytes are 2147483620 bytes, below
  // 2^31 - 1 until the 44-byte header is added. 0x40000000 x 20 is 5 x 2^32 and wraps to 0.
  // Counters 4, 0, 1 have the true total of 5 but put list 1's record in list 0.
  const std::vector<Corrupt> cases = {
      {"negative nRecs", [](DIOHdr &h) { h.nRecs = -1; }, 0, {R, R, R}, true, false},
      {"negative nIn", [](DIOHdr &h) { h.nIn = -1; h.recWords = 1; }, 0, {R, R, R}, true, false},
      {"negative nOut", [](DIOHdr &h) { h.nOut = -1; h.recWords = 3; }, 0, {R, R, R}, true, false},
      {"negative list 0 counter", counts(-1, 1, 1, 0), 0, {R, R, R}, true, false},
      {"negative list 2 counter", counts(3, 1, -1, 4), 0, {R, R, R}, true, false},
      {"recWords one too many", [](DIOHdr &h) { h.recWords = 6; }, 0, {R, R, R}, true, false},
      {"recWords one too few", [](DIOHdr &h) { h.recWords = 4; }, 0, {R, R, R}, true, false},
      {"recWords agreeing only in 32-bit wraparound",
       [](DIOHdr &h) { h.nIn = h.nOut = INT32_MAX; h.recWords = -1; }, 0, {R, R, R}, true, false},
      {"list 0 counter above nRecs", counts(6, 1, 1, 7), 0, {R, R, R}, true, false},
      {"list 2 counter above nRecs", counts(3, 1, 6, 4), 0, {R, R, R}, true, false},
      {"nSet[3] one too many", counts(3, 1, 1, 5), 0, {R, R, R}, true, false},
      {"nSet[3] one too few", counts(3, 1, 1, 3), 0, {R, R, R}, true, false},
      {"data area reaching past 2^31 - 1 bytes", [](DIOHdr &h) { h.nRecs = 107374181; }, 0,
       {R, R, R}, true, false},
      {"data area whose 32-bit byte count wraps to 0", [](DIOHdr &h) { h.nRecs = 0x40000000; }, 0,
       {R, R, R}, true, false},
      {"file one byte short of its records", [](DIOHdr &) {}, 1, {R, R, R}, true, false},
      {"file holding only its header", [](DIOHdr &) {}, 100, {R, R, R}, true, false},
      {"44-byte file claiming 50 million records",
       [](DIOHdr &h) { h.nRecs = h.nSet[0] = h.nSet[3] = 50000000; h.nSet[1] = h.nSet[2] = 0; },
       100, {R, R, R}, true, false},
      {"block of exactly 2^32 bytes", hugeRecord(1, 178956970), 100, {M, M, M}, true, false},
      {"block 4 bytes below 2^32, in a file too short", hugeRecord(6, 178956969), 100, {R, M, M},
       true, false},
      {"flags overflowing list 0", counts(2, 1, 1, 3), 0, {R, R, R}, false, false},
      {"list 0 left unfilled", counts(4, 1, 1, 5), 0, {R, R, R}, false, false},
      {"flags overflowing the empty list 2", counts(3, 1, 0, 4), 0, {R, R, R}, false, false},
      {"list 1 left unfilled", counts(3, 2, 1, 5), 0, {R, R, R}, false, false},
      {"list 2 left unfilled", counts(3, 1, 2, 4), 0, {R, R, R}, false, false},
      {"right total, wrong lists", counts(4, 0, 1, 4), 0, {R, R, R}, false, false},
      // No outputs and no counted entries: nothing follows the lists but
      // selStore, so a stray entry lands past the end of the block.
      {"flagged records, no entries counted", counts(0, 0, 0, 0), 0, {R, R, R}, false, true},
  };
  for (const Corrupt &c : cases) {
    std::vector<Rec> recs = testdata::fiveRecords();
    // Dropping the outputs also avoids the refusal for having no records in lists 0 and 1, which
    // would otherwise come before any record is filed.
    if (c.noOutputs)
      for (Rec &r : recs) r.outputs.clear();
    const int32_t nOut = c.noOutputs ? 0 : 1;
    // The header is first made to match the records and then damaged, so a case differs from a
    // valid file in the named fields alone.
    DIOHdr hdr = testdata::headerFor(3, nOut, recs);
    c.breakHeader(hdr);
    std::vector<uint8_t> file = testdata::fileWith(hdr, recs);
    file.resize(file.size() - c.cut);
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE(std::string(c.name) + ", " + kModes[m].name);
      MH h = open(file);
      const int before = doubles::allocations();
      doubles::clearFileCalls();
      EXPECT_EQ(eDIOSetUp(h, kModes[m].inMemory, kModes[m].selection, kRandState), c.codes[m]);
      // For these cases neither an allocation nor a read may have happened, so a false record
      // count cannot make set-up claim memory for data the file does not have.
      if (c.beforeBlock) {
        EXPECT_EQ(doubles::allocations(), before) << "memory was committed to a bad header";
        EXPECT_EQ(doubles::countCalls(Op::Read), 0);
      }
      expectNotSetUp(dio(h));
      // Where the block had already been allocated, this shows that it was released again when the
      // records turned out not to match.
      EXPECT_EQ(doubles::liveBlocks(), 1);
      eDIOClose(h);
    }
  }
}

}  // namespace
