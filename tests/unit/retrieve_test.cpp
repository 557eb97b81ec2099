// Record retrieval and the retrieval selection, on the doubles: where the
// delivered pointers point in each mode, what scratch holds, the file calls
// of file mode and the position cache they reset, read faults, IDs out of
// range, and objects that are not set up or were written after set-up.
#include <climits>
#include <cstdint>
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
using testbytes::bits;
using testdata::Rec;

namespace {

// A value that no record in these tests holds. Written into scratch before a retrieval, it shows
// afterwards whether that word was left alone.
constexpr uint32_t kSentinel = 0xDEADBEEFu;

// The modes are picked by position, so the table must keep the order file, memory, packed. The
// tests below rely on it, for instance by expecting file calls from kFile and none from kMemory.
const SetUpMode &kFile = kModes[0];
const SetUpMode &kMemory = kModes[1];
const SetUpMode &kPacked = kModes[2];

// The worked example; record r holds the inputs 100r + 1, 100r + 2, 100r + 3
// and the output y(r), all different, so that every record is recognisable.
const float kOutputs[5] = {0.5f, 1.0f, 0.25f, 1.0f, 0.0f};
std::vector<Rec> example() { return testdata::fiveRecords({kOutputs, kOutputs + 5}); }
std::vector<uint8_t> workedExample() { return testdata::fileFor(3, 1, example()); }

// Input words are built from the record number, so a wrong record or a wrong column shows in the
// value itself: a(2) is 201, c(2) is 203 and a(3) is 301.
uint32_t a(int r) { return 100u * static_cast<uint32_t>(r) + 1; }
uint32_t b(int r) { return 100u * static_cast<uint32_t>(r) + 2; }
uint32_t c(int r) { return 100u * static_cast<uint32_t>(r) + 3; }
// Gives the bit pattern of the output, so it can stand in a list of words and be compared exactly.
// Records 1 and 3 both have 1.0f, so it takes their inputs to tell those two apart.
uint32_t y(int r) { return bits(kOutputs[r]); }

// Copies the words out, so a snapshot keeps its values when scratch is overwritten later. The
// caller must pass an address with at least n readable words behind it.
std::vector<uint32_t> wordsAt(const void *p, size_t n) {
  const auto *w = static_cast<const uint32_t *>(p);
  return std::vector<uint32_t>(w, w + n);
}



// Outputs that a retrieval must overwrite (with null on failure).
struct Delivered {
  // Both pointers start at a real, non-null address. A null found after a failing call was
  // therefore written by that call and was not simply left over from initialisation.
  void *in = reinterpret_cast<void *>(&poison);
  float *out = reinterpret_cast<float *>(&poison);
  // Its address is what matters, not its value. Being static, one word serves all the Delivered
  // objects.
  static uint32_t poison;
  const uint32_t *inWords() const { return static_cast<const uint32_t *>(in); }
  // Used here to compare addresses with positions in data or scratch, which are counted in words.
  // The output value itself is read through the float pointer and bits().
  const uint32_t *outWords() const { return reinterpret_cast<const uint32_t *>(out); }
};
uint32_t Delivered::poison = 0;


class RetrieveTest : public DatasetTest {};

// In plain memory mode a record takes five words: flag, three inputs, one output. Record 2 starts
// at word 10, so its inputs are at 11 and its output is at 14. Both pointers must lead straight
// into data.
TEST_F(RetrieveTest, MemoryModeDeliversPointersIntoDataWithoutCopying) {
  DIO *d = setUp(workedExample(), kMemory);
  ASSERT_NE(d, nullptr);
  const std::vector<uint32_t> scratchBefore = wordsAt(d->scratch, 5);
  // Drops the calls recorded while the file was opened and set up, so the check at the end sees
  // those of the retrievals alone.
  doubles::clearFileCalls();

  Delivered r;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->data + 11));
  EXPECT_EQ(r.outWords(), d->data + 14);
  EXPECT_EQ(wordsAt(r.in, 3), (std::vector<uint32_t>{a(2), b(2), c(2)}));
  EXPECT_EQ(bits(*r.out), y(2));

  // No draw here asks for a wrap, so list 0 comes in the order set-up built it: records 0, 2, 4,
  // with inputs at words 1, 11 and 21. The retrieval by ID above must not have moved the cursor.
  for (int rec : {0, 2, 4}) {  // list 0
    SCOPED_TRACE(rec);
    Delivered n;
    ASSERT_EQ(eDIOGetNxtData(d, 0, 0, &n.in, &n.out), DIO_OK);
    EXPECT_EQ(n.in, static_cast<void *>(d->data + 5 * rec + 1));
    EXPECT_EQ(n.outWords(), d->data + 5 * rec + 4);
  }
  EXPECT_EQ(wordsAt(d->scratch, 5), scratchBefore) << "nothing is copied without a selection";
  EXPECT_TRUE(doubles::fileCalls().empty());
}

// With a selection active the two pointers lead to different buffers: the chosen inputs are
// gathered in scratch, while the output is still delivered from data. A caller may therefore not
// assume that the output follows the inputs.
TEST_F(RetrieveTest, SelectionInMemoryModeGathersTheChosenInputsIntoScratch) {
  DIO *d = setUp(workedExample(), kMemory);
  ASSERT_NE(d, nullptr);
  // Bits 0 and 2 choose a and c. They are gathered without a gap, so c lands in word 1 and not in
  // word 2.
  const uint32_t mask[1] = {0x5};
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask), DIO_OK);

  Delivered r;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(wordsAt(d->scratch, 2), (std::vector<uint32_t>{a(2), c(2)}));
  EXPECT_EQ(r.outWords(), d->data + 14);
  EXPECT_EQ(wordsAt(d->data + 10, 5), (std::vector<uint32_t>{0x1, a(2), b(2), c(2), y(2)}))
      << "the records in memory are not changed";

  Delivered n;
  ASSERT_EQ(eDIOGetNxtData(d, 2, 0, &n.in, &n.out), DIO_OK);  // record 3
  // The second retrieval reuses scratch, so the inputs that r.in pointed to are now those of
  // record 3.
  EXPECT_EQ(n.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(wordsAt(d->scratch, 2), (std::vector<uint32_t>{a(3), c(3)}));
  EXPECT_EQ(n.outWords(), d->data + 19);
}

// Packed records drop the flag word and the inputs not kept, leaving a, c and y: three words each.
// Record 2 starts at word 6, with its output at 8. Selection bits then count the kept inputs, not
// the inputs of the file.
TEST_F(RetrieveTest, PackedRecordsAndSelectionsOfTheKeptInputs) {
  DIO *d = setUp(workedExample(), kPacked);
  ASSERT_NE(d, nullptr);
  Delivered r;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->data + 6));
  EXPECT_EQ(wordsAt(r.in, 2), (std::vector<uint32_t>{a(2), c(2)}));
  EXPECT_EQ(r.outWords(), d->data + 8);
  EXPECT_EQ(bits(*r.out), y(2));

  // Bit 1 names the second kept input, c.
  const uint32_t second[1] = {0x2};
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), second), DIO_OK);
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(d->scratch[0], c(2));
  EXPECT_EQ(r.outWords(), d->data + 8);

  // Bit 2 is not below nInUsed = 2: no input is delivered, scratch not written.
  const uint32_t third[1] = {0x4};
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), third), DIO_OK);
  // Marks the word that the previous selection filled. If the retrieval wrote any input there, the
  // mark would be gone.
  d->scratch[0] = kSentinel;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(d->scratch[0], kSentinel);
  EXPECT_EQ(r.outWords(), d->data + 8);
}

TEST_F(RetrieveTest, FileModeReadsTheRecordAfterItsFlagWordIntoScratch) {
  DIO *d = setUp(workedExample(), kFile);
  ASSERT_NE(d, nullptr);
  doubles::clearFileCalls();
  Delivered r;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  const auto &calls = doubles::fileCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::Seek);
  // Record 2 starts at byte 84, after 44 bytes of header and two records of 20 bytes. Skipping its
  // 4-byte flag word gives 88.
  EXPECT_EQ(calls[0].a, 88);
  EXPECT_EQ(calls[0].b, XDIO_SEEK_SET);
  EXPECT_EQ(calls[1].op, Op::Read);
  // Three inputs and one output, 4 bytes each. The flag word is not read, so the inputs start at
  // word 0 of scratch and the output is word 3.
  EXPECT_EQ(calls[1].a, 16);
  // Zero is the reset state of the cached position. The raw seek and read have moved the
  // descriptor, so an older cached value would no longer match it.
  EXPECT_EQ(d->filePos, 0);
  EXPECT_EQ(wordsAt(d->scratch, 4), (std::vector<uint32_t>{a(2), b(2), c(2), y(2)}));
  EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(r.outWords(), d->scratch + 3);

  // The selection runs in place: b, c gathered at word 0, y untouched at word 3.
  const uint32_t mask[1] = {0x6};
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask), DIO_OK);
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  // After the read, scratch holds a, b, c, y. Moving b to word 0 and c to word 1 leaves the old c
  // in word 2. Gathering upwards in place works because a target word is never beyond its source,
  // so no input is overwritten before it is moved.
  EXPECT_EQ(wordsAt(d->scratch, 4), (std::vector<uint32_t>{b(2), c(2), c(2), y(2)}));
  EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(r.outWords(), d->scratch + 3);
}

TEST_F(RetrieveTest, FileModeDrawsCostOneSeekAndOneReadEach) {
  DIO *d = setUp(workedExample(), kFile);
  ASSERT_NE(d, nullptr);
  // Declared outside the loop to keep the pointers of the first draw, which are looked at again
  // after the later draws have reused scratch.
  Delivered first;
  for (int rec : {0, 2, 4}) {  // list 0: entries 48, 88, 128
    SCOPED_TRACE(rec);
    doubles::clearFileCalls();
    Delivered n;
    ASSERT_EQ(eDIOGetNxtData(d, 0, 0, &n.in, &n.out), DIO_OK);
    const auto &calls = doubles::fileCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].op, Op::Seek);
    // The byte offset of the first input: 44 bytes of header and 4 of flag make 48, and a record
    // is 20 bytes long. Record 4 gives 48 + 80 = 128.
    EXPECT_EQ(calls[0].a, 48 + 20 * rec);
    EXPECT_EQ(calls[0].b, XDIO_SEEK_SET);
    EXPECT_EQ(calls[1].op, Op::Read);
    EXPECT_EQ(calls[1].a, 16);
    EXPECT_EQ(n.in, static_cast<void *>(d->scratch));
    EXPECT_EQ(n.outWords(), d->scratch + 3);
    EXPECT_EQ(d->filePos, 0);
    if (rec == 0) first = n;
  }
  // Every file-mode retrieval reuses scratch: the first pointers show record 4.
  EXPECT_EQ(wordsAt(first.in, 3), (std::vector<uint32_t>{a(4), b(4), c(4)}));
  EXPECT_EQ(bits(*first.out), y(4));
}

TEST_F(RetrieveTest, FileModeRetrievalMakesTheNextRecordReadSeek) {
  // eDIOReadRec of record 1 leaves the descriptor, and its cache, at record 2;
  // the retrieval moves the descriptor, so reading record 2 must seek again.
  struct Case {
    const char *name;
    // A common signature, so that both ways of retrieving go through the same checks. The lambdas
    // capture nothing and so convert to this pointer type.
    int32_t (*retrieve)(DIO *, void **, float **);
  };
  const Case cases[] = {
      {"by ID", [](DIO *d, void **i, float **o) { return eDIODataByID(d, 4, i, o); }},
      {"next of list 2", [](DIO *d, void **i, float **o) { return eDIOGetNxtData(d, 2, 0, i, o); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    DIO *d = setUp(workedExample(), kFile);
    ASSERT_NE(d, nullptr);
    uint32_t rec[5];
    ASSERT_EQ(eDIOReadRec(lastHandle(), rec, 1), DIO_OK);
    Delivered r;
    ASSERT_EQ(k.retrieve(d, &r.in, &r.out), DIO_OK);
    // Without this reset the cache would still say 84, the start of record 2. The next eDIOReadRec
    // would then skip its seek and read from wherever the retrieval left the descriptor.
    EXPECT_EQ(d->filePos, 0);
    doubles::clearFileCalls();
    ASSERT_EQ(eDIOReadRec(lastHandle(), rec, 2), DIO_OK);
    EXPECT_EQ(doubles::countSeeks(XDIO_SEEK_SET), 1);
    EXPECT_EQ(std::vector<uint32_t>(rec, rec + 5),
              (std::vector<uint32_t>{0x1, a(2), b(2), c(2), y(2)}));
  }
}

// A full read is 16 bytes, so the results cover an error, end of file, a partial record and a
// record one byte short. Each must give DIO_ERR_READ, null pointers and a reset position cache.
TEST_F(RetrieveTest, ShortOrFailedReadInFileModeDeliversNothing) {
  for (int32_t result : {-1, 0, 8, 15}) {
    SCOPED_TRACE(result);
    DIO *d = setUp(workedExample(), kFile);
    ASSERT_NE(d, nullptr);

    Delivered r;
    doubles::failNth(Op::Read, 1, result);
    EXPECT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_ERR_READ);
    EXPECT_EQ(r.in, nullptr);
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(d->filePos, 0);

    Delivered n;
    // The fault is armed again for one read. The draw that meets it fails, and the next draw on
    // list 1 reads normally and must deliver record 1, the one that was missed.
    doubles::failNth(Op::Read, 1, result);
    EXPECT_EQ(eDIOGetNxtData(d, 1, 0, &n.in, &n.out), DIO_ERR_READ);
    EXPECT_EQ(n.in, nullptr);
    EXPECT_EQ(n.out, nullptr);
    EXPECT_EQ(d->cursor[1], 0) << "the cursor is not advanced";
    ASSERT_EQ(eDIOGetNxtData(d, 1, 0, &n.in, &n.out), DIO_OK);
    EXPECT_EQ(wordsAt(n.in, 3), (std::vector<uint32_t>{a(1), b(1), c(1)}));
    EXPECT_EQ(d->cursor[1], 1);

    // A failed read after a wrapping draw: the reshuffle stays, the cursor at 0.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(eDIOGetNxtData(d, 0, 0, nullptr, nullptr), DIO_OK);
    // The three draws before this have put the cursor at the end of list 0, so the next call with
    // the wrap argument set reshuffles first. A list of three entries uses three random values,
    // and these turn 0, 2, 4 into 4, 2, 0.
    doubles::scriptRand({5, 4, 7});
    const int callsBefore = doubles::randCalls();
    doubles::failNth(Op::Read, 1, result);
    EXPECT_EQ(eDIOGetNxtData(d, 0, 1, &n.in, &n.out), DIO_ERR_READ);
    EXPECT_EQ(n.in, nullptr);
    EXPECT_EQ(n.out, nullptr);
    EXPECT_EQ(doubles::randCalls() - callsBefore, 3);
    EXPECT_EQ(d->cursor[0], 0);
    // The wrap argument is set again, but the cursor is at 0 and not at the end, so the call must
    // serve the first entry of the order already shuffled.
    ASSERT_EQ(eDIOGetNxtData(d, 0, 1, &n.in, &n.out), DIO_OK);
    EXPECT_EQ(wordsAt(n.in, 3), (std::vector<uint32_t>{a(4), b(4), c(4)}))
        << "4, 2, 0 after 5, 4, 7";
    EXPECT_EQ(d->cursor[0], 1);
    EXPECT_EQ(doubles::randCalls() - callsBefore, 3) << "no second reshuffle";
  }
}

TEST_F(RetrieveTest, IdsOutsideTheRecordsAreRefusedWithoutTouchingAnything) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    uint32_t rec[5];
    // Leaves a non-zero cached position, so that a refused ID which reset the cache would be
    // noticed below.
    ASSERT_EQ(eDIOReadRec(lastHandle(), rec, 1), DIO_OK);  // filePos 84
    const int32_t filePos = d->filePos;
    const std::vector<uint32_t> scratch = wordsAt(d->scratch, 5);
    doubles::clearFileCalls();
    // 5 is the first ID past the end. 214748365 times the record size of 20 is 4294967300, which
    // wraps to 4 in 32 bits, so a check made on the byte offset instead of the ID could let it
    // through.
    for (int32_t id : {-1, 5, INT32_MAX, INT32_MIN, 214748365}) {
      SCOPED_TRACE(id);
      Delivered r;
      EXPECT_EQ(eDIODataByID(d, id, &r.in, &r.out), DIO_ERR_ARG);
      EXPECT_EQ(r.in, nullptr);
      EXPECT_EQ(r.out, nullptr);
    }
    EXPECT_TRUE(doubles::fileCalls().empty());
    EXPECT_EQ(d->filePos, filePos);
    EXPECT_EQ(wordsAt(d->scratch, 5), scratch);
  }
}

// Input 0 is kept in all three modes, so the first delivered word names the record whatever the
// layout. The draws on list 0 follow one another through the whole loop body, and their order
// matters.
TEST_F(RetrieveTest, GetNxtDataDrawsAsTheCursorsDo) {
  for (const SetUpMode &m : kModes) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(workedExample(), m);
    ASSERT_NE(d, nullptr);
    const int32_t inUsed = d->nInUsed;
    // Both addresses null: still a draw (and a read in file mode).
    doubles::clearFileCalls();
    EXPECT_EQ(eDIOGetNxtData(d, 0, 0, nullptr, nullptr), DIO_OK);
    EXPECT_EQ(d->cursor[0], 1);
    EXPECT_EQ(doubles::countCalls(Op::Read), m.inMemory ? 0 : 1);
    // IDs and records share the cursor.
    int32_t id = -1;
    ASSERT_EQ(eDIONxtDataID(d, 0, 0, &id), DIO_OK);
    EXPECT_EQ(id, 2);
    Delivered r;
    ASSERT_EQ(eDIOGetNxtData(d, 0, 0, &r.in, &r.out), DIO_OK);
    EXPECT_EQ(r.inWords()[0], a(4));
    EXPECT_EQ(bits(*r.out), y(4));
    // With no selection the output follows the inputs directly in each mode: three words on in
    // file and memory mode, two in packed mode.
    EXPECT_EQ(r.outWords(), r.inWords() + inUsed);

    Delivered end;
    EXPECT_EQ(eDIOGetNxtData(d, 0, 0, &end.in, &end.out), DIO_ERR_END);
    EXPECT_EQ(end.in, nullptr);
    EXPECT_EQ(end.out, nullptr);
    // The cursor stays at the list length after DIO_ERR_END. The wrapping draw further down starts
    // from there.
    EXPECT_EQ(d->cursor[0], 3);
    // Valid lists are 0 to 3, so these are the nearest values on either side. They pass the wrap
    // argument, which must not rescue a bad list number.
    for (int32_t bad : {-1, 4}) {
      Delivered x;
      EXPECT_EQ(eDIOGetNxtData(d, bad, 1, &x.in, &x.out), DIO_ERR_ARG);
      EXPECT_EQ(x.in, nullptr);
      EXPECT_EQ(x.out, nullptr);
    }

    doubles::scriptRand({5, 4, 7});
    const int callsBefore = doubles::randCalls();
    Delivered w;
    ASSERT_EQ(eDIOGetNxtData(d, 0, 1, &w.in, &w.out), DIO_OK);
    EXPECT_EQ(doubles::randCalls() - callsBefore, 3);
    EXPECT_EQ(w.inWords()[0], a(4)) << "list 0 is 4, 2, 0 after the reshuffle";
    EXPECT_EQ(bits(*w.out), y(4));
    EXPECT_EQ(d->cursor[0], 1);
    // Reshuffling list 0 must leave the cursors of the other three lists where they were.
    for (int k = 1; k < 4; ++k) EXPECT_EQ(d->cursor[k], 0);
  }
  for (uint64_t st : doubles::randStates()) EXPECT_EQ(st, kRandState);
}

TEST_F(RetrieveTest, TheMaskIsCopiedBitByBitBelowNIn) {
  DIO *d = setUp(workedExample(), kMemory);
  ASSERT_NE(d, nullptr);
  // Bits 1 and 2 are clear. With three inputs only bits 0 to 2 count, so the stored copy must
  // shrink to 0x1 although the caller's word has many more bits set.
  std::unique_ptr<uint32_t[]> mask = testdata::maskOf({0xFFFFFFF9u});  // inputs 0 and bits 3 to 31
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask.get()), DIO_OK);
  EXPECT_EQ(d->selActive, d->selStore);
  EXPECT_EQ(d->selStore[0], 0x1u);
  mask[0] = 0x7;  // the caller's later changes do not reach the object
  Delivered r;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(d->scratch[0], a(2));
  // One input is selected, so a retrieval writes one word of scratch. The mark in word 1 shows
  // that nothing more is gathered.
  d->scratch[1] = kSentinel;
  ASSERT_EQ(eDIODataByID(d, 4, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(wordsAt(d->scratch, 2), (std::vector<uint32_t>{a(4), kSentinel}));

  // A mask whose bits all lie at nIn and above is accepted and selects nothing.
  mask[0] = 0xFFFFFFF8u;
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask.get()), DIO_OK);
  EXPECT_EQ(d->selStore[0], 0u);
  d->scratch[0] = kSentinel;
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
  EXPECT_EQ(d->scratch[0], kSentinel);
  EXPECT_EQ(r.outWords(), d->data + 14);
}

// The chosen bits lie on both sides of the word boundary: 0 and 31 in the first mask word, 32 in
// the second. Record 1 must then give 1000, 1031 and 1032 side by side.
TEST_F(RetrieveTest, SelectionSpanningTwoMaskWords) {
  // 40 inputs: selWords 2; record r holds inputs 1000r + i.
  std::vector<Rec> recs;
  for (uint32_t r = 0; r < 3; ++r) {
    Rec rec{0x1, {}, {static_cast<float>(r % 2)}};
    for (uint32_t i = 0; i < 40; ++i) rec.inputs.push_back(1000 * r + i);
    recs.push_back(rec);
  }
  for (const SetUpMode &m : {kFile, kMemory}) {
    SCOPED_TRACE(m.name);
    DIO *d = setUp(testdata::fileFor(40, 1, recs), m);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->selWords, 2);
    std::unique_ptr<uint32_t[]> mask = testdata::maskOf({0x80000001u, 0xFFFFFF01u});
    ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask.get()), DIO_OK);
    EXPECT_EQ(d->selStore[0], 0x80000001u);
    EXPECT_EQ(d->selStore[1], 0x01u) << "bits 40 and above are not copied";
    Delivered r;
    ASSERT_EQ(eDIODataByID(d, 1, &r.in, &r.out), DIO_OK);
    EXPECT_EQ(r.in, static_cast<void *>(d->scratch));
    // Three words are compared because three inputs are chosen. In file mode the words after them
    // still hold what was read from the record.
    EXPECT_EQ(wordsAt(d->scratch, 3), (std::vector<uint32_t>{1000, 1031, 1032}));
    EXPECT_EQ(bits(*r.out), bits(1.0f));
  }
}

// A selection ends in two ways, by a null mask or by setting up again. Afterwards the input
// pointer must lead into data once more, which shows that retrieval follows selActive.
TEST_F(RetrieveTest, NullMaskOrANewSetUpEndsTheSelection) {
  DIO *d = setUp(workedExample(), kMemory);
  ASSERT_NE(d, nullptr);
  const uint32_t mask[1] = {0x5};
  Delivered r;
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask), DIO_OK);
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), nullptr), DIO_OK);
  EXPECT_EQ(d->selActive, nullptr);
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  EXPECT_EQ(r.in, static_cast<void *>(d->data + 11));

  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask), DIO_OK);
  ASSERT_EQ(eDIOSetUp(lastHandle(), 1, nullptr, kRandState), DIO_OK);
  EXPECT_EQ(d->selActive, nullptr);
  ASSERT_EQ(eDIODataByID(d, 2, &r.in, &r.out), DIO_OK);
  // d->data is read anew after the second set-up. An address kept from before that call should not
  // be relied on here.
  EXPECT_EQ(r.in, static_cast<void *>(d->data + 11));

  EXPECT_EQ(eDIOSetVarSel(0, mask), DIO_ERR_HANDLE);
  // The handle is checked even when the mask is null, so clearing a selection through handle 0 is
  // still an error.
  EXPECT_EQ(eDIOSetVarSel(0, nullptr), DIO_ERR_HANDLE);
}

// Both objects have valid handles but no records ready for retrieval. The list numbers and ID 0
// are in range, so the answer must be DIO_ERR_NODATA and not DIO_ERR_ARG. eDIOFree drops the
// set-up but leaves the handle usable.
TEST_F(RetrieveTest, ObjectThatIsNotSetUpAnswersNoData) {
  MH fresh = open(workedExample());
  ASSERT_NE(fresh, 0u);
  DIO *freed = setUp(workedExample(), kMemory);
  ASSERT_NE(freed, nullptr);
  const uint32_t mask[1] = {0x5};
  // Gives the second object an active selection before it is freed, so the null checks on
  // selActive and selStore below show that eDIOFree clears both.
  ASSERT_EQ(eDIOSetVarSel(lastHandle(), mask), DIO_OK);
  ASSERT_EQ(eDIOFree(lastHandle()), DIO_OK);

  const std::pair<const char *, MH> objects[] = {{"never set up", fresh},
                                                 {"after eDIOFree", lastHandle()}};
  for (const auto &o : objects) {
    SCOPED_TRACE(o.first);
    DIO *d = testdata::objectOf(o.second);
    doubles::clearFileCalls();
    for (int32_t list = 0; list < 4; ++list) {
      Delivered r;
      EXPECT_EQ(eDIOGetNxtData(d, list, 1, &r.in, &r.out), DIO_ERR_NODATA);
      EXPECT_EQ(r.in, nullptr);
      EXPECT_EQ(r.out, nullptr);
    }
    Delivered r;
    EXPECT_EQ(eDIODataByID(d, 0, &r.in, &r.out), DIO_ERR_NODATA);
    EXPECT_EQ(r.in, nullptr);
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(eDIOSetVarSel(o.second, mask), DIO_ERR_NODATA);
    EXPECT_EQ(d->selActive, nullptr);
    EXPECT_EQ(d->selStore, nullptr);
    // Ending a selection needs no set-up, so a null mask succeeds where a real mask was just
    // refused.
    EXPECT_EQ(eDIOSetVarSel(o.second, nullptr), DIO_OK);
    EXPECT_EQ(d->selActive, nullptr);
    EXPECT_TRUE(doubles::fileCalls().empty());
    for (int k = 0; k < 4; ++k) EXPECT_EQ(d->cursor[k], 0);
  }
}

// An append raises the record count in the header, but the records in memory remain those of
// set-up. Retrieval must go by the earlier count, or the new ID would lead past the end of data.
TEST_F(RetrieveTest, RecordsAppendedAfterSetUpAreNotDeliveredFromMemory) {
  struct Case {
    const char *name;
    int32_t nIn, nOut, nRecs;
    const uint32_t *selection;
  };
  static const uint32_t kInput0[1] = {0x1};
  const Case cases[] = {
      {"memory", 3, 1, 5, nullptr},
      {"packed", 3, 1, 5, kInputs0And2},
      // One-word packed records: data can end 4 bytes before the lists.
      {"packed, one word per record", 2, 0, 2, kInput0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = std::string("w-") + k.name;
    MH h = mhDIONew(path.c_str(), k.nIn, k.nOut, 0, 1);
    ASSERT_NE(h, 0u);
    handles_.push_back(h);
    // Record i: inputs 100i, 100i + 1, ...; flag 0x5 and output 0 when i is
    // even, flag 0x2 and output 1 when it is odd.
    auto rec = [&](int32_t i) {
      Rec r{i % 2 ? 0x2u : 0x5u, {}, {}};
      for (int32_t j = 0; j < k.nIn; ++j)
        r.inputs.push_back(100u * static_cast<uint32_t>(i) + static_cast<uint32_t>(j));
      for (int32_t o = 0; o < k.nOut; ++o) r.outputs.push_back(static_cast<float>(i % 2));
      return testdata::recordWords(r);
    };
    for (int32_t i = 0; i < k.nRecs; ++i) {
      std::vector<uint32_t> w = rec(i);
      ASSERT_EQ(eDIOWriteRec(h, w.data(), 0, -1), DIO_OK);
    }
    ASSERT_EQ(eDIOSetUp(h, 1, k.selection, kRandState), DIO_OK);
    DIO *d = testdata::objectOf(h);
    // Taken before the append, so it holds the length of list 2 at set-up whatever the header
    // counts later.
    const int32_t list2 = d->hdr.nSet[2];
    // An even number, so the record carries flag 0x5 like the other even ones. Its inputs start at
    // 9000, far from those of the records written before set-up.
    std::vector<uint32_t> w = rec(90);
    ASSERT_EQ(eDIOWriteRec(h, w.data(), 0, -1), DIO_OK);
    ASSERT_EQ(d->hdr.nRecs, k.nRecs + 1);

    Delivered r;
    // The appended record has exactly this ID, and the header count now includes it. It is still
    // refused, while the ID one lower is served.
    EXPECT_EQ(eDIODataByID(d, k.nRecs, &r.in, &r.out), DIO_ERR_ARG);
    EXPECT_EQ(r.in, nullptr);
    EXPECT_EQ(r.out, nullptr);
    ASSERT_EQ(eDIODataByID(d, k.nRecs - 1, &r.in, &r.out), DIO_OK);
    EXPECT_EQ(r.inWords()[0], 100u * static_cast<uint32_t>(k.nRecs - 1));
    // Uses up list 2 without wrapping. The draw after it must report the end and not reach the
    // appended record.
    for (int32_t i = 0; i < list2; ++i) ASSERT_EQ(eDIOGetNxtData(d, 2, 0, &r.in, &r.out), DIO_OK);
    EXPECT_EQ(eDIOGetNxtData(d, 2, 0, &r.in, &r.out), DIO_ERR_END) << "list 2 as set-up built it";
  }
}

}  // namespace
