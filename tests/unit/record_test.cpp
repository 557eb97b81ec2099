// Record I/O by position: write modes, the stored flag word, the counters in
// the header copy, the position cache, and what every failure leaves.
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/doubles/fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"

using doubles::Call;
using doubles::Op;
using testbytes::bits;
using testbytes::wordsOf;
using testdata::objectOf;

namespace {

using Words = std::vector<uint32_t>;

// A file call reduced to what the tests compare: the operation, the byte
// count or seek offset, and the seek origin.
struct Step {
  Op op;
  int32_t a;
  // Zero for everything but a seek, so that the expected steps built by the helpers below compare
  // equal to recorded ones.
  int32_t b;
  bool operator==(const Step &o) const { return op == o.op && a == o.a && b == o.b; }
};

std::ostream &operator<<(std::ostream &os, const Step &s) {
  // The operation's value indexes this array unchecked, so the names must keep the order of the Op
  // enumerators and a new operation needs an entry here.
  static const char *names[] = {"Open", "Close", "Read", "Write", "Seek"};
  return os << names[static_cast<int>(s.op)] << "(" << s.a << ", " << s.b << ")";
}

Step seekTo(int32_t pos) { return Step{Op::Seek, pos, XDIO_SEEK_SET}; }
// Reading the old flag word moves the descriptor 4 bytes on; this step puts it back on the word so
// that the write replaces it.
Step seekBack4() { return Step{Op::Seek, -4, XDIO_SEEK_CUR}; }
Step readOf(int32_t n) { return Step{Op::Read, n, 0}; }
Step writeOf(int32_t n) { return Step{Op::Write, n, 0}; }

// The file calls since the last clear.
std::vector<Step> steps() {
  std::vector<Step> out;
  for (const Call &c : doubles::fileCalls())
    out.push_back(Step{c.op, c.a, c.op == Op::Seek ? c.b : 0});
  return out;
}

// The first three counters hold how many records have bit 0x1, 0x2 and 0x4 set. The fourth is the
// sum of the first two, so a record with 0x3 adds 2 to it and one with 0x4 adds nothing.
Words counters(const DIO *dio) {
  return Words(dio->hdr.nSet, dio->hdr.nSet + 4);
}

class RecordTest : public DoublesTest {
 protected:
  // A new dataset of nIn 2, nOut 1 (16-byte records).
  MH create(const char *path = "ds") {
    // A record has 1 + nIn + nOut words, here 1 + 2 + 1 = 4. The value 5 comes back as the second
    // word of the file header.
    MH h = mhDIONew(path, 2, 1, 5, 1);
    EXPECT_NE(h, 0u);
    return h;
  }
};

TEST_F(RecordTest, TheSixStepExample) {
  MH h = create();
  ASSERT_NE(h, 0u);
  DIO *dio = objectOf(h);
  // The header is 11 words of 4 bytes, so record i of this dataset starts at 44 + 16 * i.
  EXPECT_EQ(dio->hdr.dataOff, 44);
  EXPECT_EQ(dio->filePos, 44);
  EXPECT_EQ(dio->hdr.nRecs, 0);
  EXPECT_EQ(counters(dio), (Words{0, 0, 0, 0}));

  // 1. An append needs no seek after creation; word 0 becomes the stored word.
  uint32_t a[4] = {0xFFFFFFFF, 11, 12, bits(0.25f)};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteRec(h, a, 0, -1), DIO_OK);
  // The flag word is masked in the caller's own buffer, so a buffer that is reused carries the
  // stored word from then on.
  EXPECT_EQ(a[0], 0x177u);
  EXPECT_EQ(steps(), (std::vector<Step>{writeOf(16)}));
  EXPECT_EQ(doubles::positionOf(dio->fd), 60);
  EXPECT_EQ(dio->filePos, 60);
  EXPECT_EQ(dio->hdr.nRecs, 1);
  EXPECT_EQ(counters(dio), (Words{1, 1, 1, 2}));

  // 2. An index beyond nRecs appends the whole record despite flags-only.
  uint32_t b[4] = {0x2, 21, 22, bits(0.5f)};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteRec(h, b, 1, 7), DIO_OK);
  EXPECT_EQ(steps(), (std::vector<Step>{writeOf(16)}));
  EXPECT_EQ(dio->filePos, 76);
  EXPECT_EQ(dio->hdr.nRecs, 2);
  EXPECT_EQ(counters(dio), (Words{1, 2, 1, 3}));

  // 3. Flags only: the old word is read, then 4 bytes written over it.
  uint32_t c[4] = {0x1, 31, 32, bits(0.125f)};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteRec(h, c, 1, 0), DIO_OK);
  EXPECT_EQ(steps(), (std::vector<Step>{seekTo(44), readOf(4), seekBack4(), writeOf(4)}));
  // The cache now points into the middle of record 0, just behind its flag word. Neither record
  // starts there, so the next access by index has to seek.
  EXPECT_EQ(dio->filePos, 48);
  EXPECT_EQ(doubles::positionOf(dio->fd), 48);
  EXPECT_EQ(dio->hdr.nRecs, 2);
  // The old word 0x177 takes {1, 1, 1, 2} out of {1, 2, 1, 3}, leaving {0, 1, 0, 1}; the new word
  // 0x1 adds {1, 0, 0, 1}.
  EXPECT_EQ(counters(dio), (Words{1, 1, 0, 2}));
  EXPECT_EQ(wordsOf(doubles::fileBytes("ds"), 44, 4), (Words{0x1, 11, 12, bits(0.25f)}));

  // 4. Reading record 1 seeks; the whole record arrives, flag word first.
  uint32_t buf[4] = {0, 0, 0, 0};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOReadRec(h, buf, 1), DIO_OK);
  EXPECT_EQ(steps(), (std::vector<Step>{seekTo(60), readOf(16)}));
  EXPECT_EQ(Words(buf, buf + 4), (Words{0x2, 21, 22, bits(0.5f)}));
  EXPECT_EQ(dio->filePos, 76);

  // 5. There is no record 2.
  doubles::clearFileCalls();
  EXPECT_EQ(eDIOReadRec(h, buf, 2), DIO_ERR_ARG);
  EXPECT_TRUE(steps().empty());
  // A refused index leaves the cache where the last good transfer put it, so the next call can
  // still rely on it.
  EXPECT_EQ(dio->filePos, 76);

  // 6. A whole overwrite of record 1: the old word 0x2 leaves list 1.
  uint32_t d[4] = {0x5, 41, 42, bits(0.75f)};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteRec(h, d, 0, 1), DIO_OK);
  // The cache stands at 76, the end of record 1, so the call must first go back to 60. The old
  // word has to be read before it is overwritten, because the counters can only be corrected from
  // it.
  EXPECT_EQ(steps(), (std::vector<Step>{seekTo(60), readOf(4), seekBack4(), writeOf(16)}));
  EXPECT_EQ(dio->filePos, 76);
  EXPECT_EQ(dio->hdr.nRecs, 2);
  EXPECT_EQ(counters(dio), (Words{2, 0, 1, 2}));

  ASSERT_EQ(eDIOClose(h), DIO_OK);
  const std::vector<uint8_t> &f = doubles::fileBytes("ds");
  EXPECT_EQ(f.size(), 76u);
  // In order: the magic word, the value given at creation, nRecs, recWords, nIn, nOut, the four
  // counters and dataOff.
  EXPECT_EQ(wordsOf(f, 0, 11), (Words{DIO_HDR_MAGIC, 5, 2, 4, 2, 1, 2, 0, 1, 2, 44}));
  EXPECT_EQ(wordsOf(f, 44, 8),
            (Words{0x1, 11, 12, bits(0.25f), 0x5, 41, 42, bits(0.75f)}));
}

// No inputs and no outputs: a record is its flag word alone.
TEST_F(RecordTest, OneWordRecordsAreAppendedOverwrittenAndReadBack) {
  MH h = mhDIONew("ds", 0, 0, 3, 1);
  ASSERT_NE(h, 0u);
  DIO *dio = objectOf(h);
  EXPECT_EQ(dio->hdr.recWords, 1);
  doubles::clearFileCalls();
  // The three words are stored as 0x1, 0x6 and 0x177. Each of the low three bits is set in two of
  // them, which gives counters of 2, 2, 2 and a sum of 4.
  for (uint32_t flag : {0x1u, 0x6u, 0xFFFFFFFFu}) {
    uint32_t rec[1] = {flag};
    ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  }
  EXPECT_EQ(steps(), (std::vector<Step>{writeOf(4), writeOf(4), writeOf(4)}));
  EXPECT_EQ(dio->hdr.nRecs, 3);
  EXPECT_EQ(counters(dio), (Words{2, 2, 2, 4}));

  uint32_t rec[1] = {0x2};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, 0), DIO_OK);
  // With one-word records a whole overwrite transfers just as many bytes as a flags-only write, so
  // the steps are the same in both modes.
  EXPECT_EQ(steps(), (std::vector<Step>{seekTo(44), readOf(4), seekBack4(), writeOf(4)}));
  EXPECT_EQ(counters(dio), (Words{1, 3, 2, 4}));
  // Going downwards makes each read seek: after record 2 the descriptor is at 56, but record 1
  // starts at 48. Upwards, just the first read would need one.
  for (int32_t i : {2, 1, 0}) {
    // The second word is a guard that shows a read past the one-word record.
    uint32_t buf[2] = {0xDEAD, 0xBEEF};
    doubles::clearFileCalls();
    ASSERT_EQ(eDIOReadRec(h, buf, i), DIO_OK) << i;
    EXPECT_EQ(steps(), (std::vector<Step>{seekTo(44 + 4 * i), readOf(4)})) << i;
    EXPECT_EQ(buf[0], (Words{0x2, 0x6, 0x177})[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(buf[1], 0xBEEFu) << "one word only";
  }
  EXPECT_EQ(eDIOReadRec(h, rec, 3), DIO_ERR_ARG);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(wordsOf(doubles::fileBytes("ds"), 0, 14),
            (Words{DIO_HDR_MAGIC, 3, 3, 1, 0, 0, 1, 3, 2, 4, 44, 0x2, 0x6, 0x177}));
  EXPECT_EQ(doubles::fileBytes("ds").size(), 56u);
}

TEST_F(RecordTest, TheTwoRecordFileBeforeAndAfterClose) {
  MH h = mhDIONew("ex", 3, 1, 7, 1);
  ASSERT_NE(h, 0u);
  uint32_t r0[5] = {0x1, 10, 11, 12, bits(0.0f)};
  uint32_t r1[5] = {0x3, 20, 21, 22, bits(1.0f)};
  ASSERT_EQ(eDIOWriteRec(h, r0, 0, -1), DIO_OK);
  ASSERT_EQ(eDIOWriteRec(h, r1, 0, -1), DIO_OK);
  const Words records = {0x1, 10, 11, 12, bits(0.0f), 0x3, 20, 21, 22, bits(1.0f)};

  // Before the close the file holds the creation header.
  std::vector<uint8_t> f = doubles::fileBytes("ex");
  ASSERT_EQ(f.size(), 84u);
  // The counts and even dataOff are still zero in the file, although the header copy in memory
  // already has them. They reach the file on close, so a dataset that is not closed looks empty to
  // a reader.
  EXPECT_EQ(wordsOf(f, 0, 11), (Words{DIO_HDR_MAGIC, 7, 0, 5, 3, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(wordsOf(f, 44, 10), records);
  // The odd start value proves that the call really stores a zero. Results that are not wanted may
  // be passed as null.
  int32_t nRecs = -9;
  ASSERT_EQ(eDIOGetHdr("ex", nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
            DIO_OK);
  EXPECT_EQ(nRecs, 0);

  ASSERT_EQ(eDIOClose(h), DIO_OK);
  f = doubles::fileBytes("ex");
  ASSERT_EQ(f.size(), 84u);
  // The flag words 0x1 and 0x3 give two records with bit 0x1, one with 0x2 and none with 0x4, and
  // so a sum of 3.
  EXPECT_EQ(wordsOf(f, 0, 11), (Words{DIO_HDR_MAGIC, 7, 2, 5, 3, 1, 2, 1, 0, 3, 44}));
  EXPECT_EQ(wordsOf(f, 44, 10), records);
  // Records are 20 bytes, so record 1 starts at 44 + 20 = 64. Its output follows the flag word and
  // three inputs, at 64 + 16 = 80.
  EXPECT_EQ(testbytes::wordAt(f, 64), 0x3u);         // record 1
  EXPECT_EQ(testbytes::wordAt(f, 80), bits(1.0f));  // its first output
  int32_t v[9];
  ASSERT_EQ(eDIOGetHdr("ex", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8]),
            DIO_OK);
  // The values come back in an order of their own: the creation value precedes the magic word, and
  // neither the fourth counter nor dataOff is returned.
  EXPECT_EQ(Words(v, v + 9), (Words{7, DIO_HDR_MAGIC, 2, 5, 3, 1, 2, 1, 0}));
}

TEST_F(RecordTest, OnlyTheBitsOfTheMaskAreStoredAndOnlyTheLowThreeCount) {
  struct Case {
    uint32_t given, stored;
    Words counters;
  } cases[] = {
      {0xFFFFFFFF, 0x177, {1, 1, 1, 2}},
      {0x1FF, 0x177, {1, 1, 1, 2}},
      {0x8, 0, {0, 0, 0, 0}},
      {0x80, 0, {0, 0, 0, 0}},
      {0xFFFFFE00, 0, {0, 0, 0, 0}},
      {0x170, 0x170, {0, 0, 0, 0}},
      {0x3, 0x3, {1, 1, 0, 2}},
      {0x4, 0x4, {0, 0, 1, 0}},
      {0x10D, 0x105, {1, 0, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.given);
    // Each case needs a dataset without records, since the checks below look at record 0 and at
    // counters that started from zero.
    doubles::reset();
    MH h = create();
    ASSERT_NE(h, 0u);
    uint32_t rec[4] = {c.given, 1, 2, 3};
    ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
    EXPECT_EQ(rec[0], c.stored);
    EXPECT_EQ(Words(rec + 1, rec + 4), (Words{1, 2, 3}));
    EXPECT_EQ(testbytes::wordAt(doubles::fileBytes("ds"), 44), c.stored);
    EXPECT_EQ(counters(objectOf(h)), c.counters);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
}

TEST_F(RecordTest, OverwritesCountOnlyTheOldWordsLowThreeBits) {
  // A hand-made file whose flag words carry bits the writer never stores.
  std::vector<testdata::Rec> recs = {{0xFFFFFFF9, {1, 2}, {0.5f}}, {0xFFFFFFFE, {3, 4}, {0.25f}}};
  doubles::fileBytes("ds") = testdata::fileFor(2, 1, recs);
  MH h = mhDIONew("ds", 2, 1, 0, 0);
  ASSERT_NE(h, 0u);
  DIO *dio = objectOf(h);
  // Only the low three bits matter here as well: 0xFFFFFFF9 counts as 0x1 and 0xFFFFFFFE as 0x6.
  // Subtracting the old words in any other way would make the counters drift.
  ASSERT_EQ(counters(dio), (Words{1, 1, 1, 2}));
  uint32_t rec[4] = {0x2, 9, 9, 9};
  ASSERT_EQ(eDIOWriteRec(h, rec, 1, 0), DIO_OK);  // 0x1 out, 0x2 in
  EXPECT_EQ(counters(dio), (Words{0, 2, 1, 2}));
  rec[0] = 0x6;
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, 1), DIO_OK);  // the same bits as before
  EXPECT_EQ(counters(dio), (Words{0, 2, 1, 2}));
  EXPECT_EQ(dio->hdr.nRecs, 2);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  // The flags-only write left record 0's inputs and outputs alone.
  EXPECT_EQ(wordsOf(doubles::fileBytes("ds"), 44, 8),
            (Words{0x2, 1, 2, bits(0.5f), 0x6, 9, 9, 9}));
}

TEST_F(RecordTest, FlagsOnlyOutOfRangeAppendsTheWholeBuffer) {
  MH h = create();
  ASSERT_NE(h, 0u);
  uint32_t rec[4] = {0x1, 7, 8, 9};
  // The value must differ from the other indices in the list, because the call below swaps it for
  // the current nRecs.
  const int32_t kAtEnd = -7;  // stands for nRecs itself
  // Index 0 first, while the dataset is empty.
  for (int32_t index : {0, -1, INT32_MIN, kAtEnd, 50, INT32_MAX}) {
    SCOPED_TRACE(index);
    const int32_t n = objectOf(h)->hdr.nRecs;
    doubles::clearFileCalls();
    ASSERT_EQ(eDIOWriteRec(h, rec, 1, index == kAtEnd ? n : index), DIO_OK);
    // Each append ends where the next one starts, so the cached position already fits and no seek
    // is needed.
    EXPECT_EQ(steps(), (std::vector<Step>{writeOf(16)}));  // no read, no seek
    EXPECT_EQ(objectOf(h)->hdr.nRecs, n + 1);
    // The flag word 0x1 adds one to the first counter each time, which keeps it equal to the
    // number of records.
    EXPECT_EQ(objectOf(h)->hdr.nSet[0], n + 1);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(doubles::fileBytes("ds").size(), 44u + 6 * 16);
}

TEST_F(RecordTest, SequentialReadsSeekOnceAfterOpenAndNeverAfterCreation) {
  doubles::fileBytes("five") = testdata::fileFor(3, 1, testdata::fiveRecords());
  MH h = mhDIOOpen("five");
  ASSERT_NE(h, 0u);
  // Opening leaves the cached position at 0, which is not a record start, so the first read has to
  // seek to 44.
  EXPECT_EQ(objectOf(h)->filePos, 0);
  doubles::clearFileCalls();
  uint32_t buf[5];
  for (int32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(eDIOReadRec(h, buf, i), DIO_OK);
    EXPECT_EQ(buf[1], 100u * i + 1);
  }
  EXPECT_EQ(steps(), (std::vector<Step>{seekTo(44), readOf(20), readOf(20), readOf(20), readOf(20),
                                        readOf(20)}));
  // Five records of 20 bytes behind the header end at 44 + 100 = 144.
  EXPECT_EQ(objectOf(h)->filePos, 144);
  ASSERT_EQ(eDIOClose(h), DIO_OK);

  // A taken-over dataset stands at record 0 after creation.
  h = mhDIONew("five", 3, 1, 0, 0);
  ASSERT_NE(h, 0u);
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOReadRec(h, buf, 0), DIO_OK);
  ASSERT_EQ(eDIOReadRec(h, buf, 1), DIO_OK);
  EXPECT_EQ(steps(), (std::vector<Step>{readOf(20), readOf(20)}));
  EXPECT_EQ(buf[0], 0x2u);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

TEST_F(RecordTest, ANullBufferIsRefusedFirst) {
  MH h = create();
  ASSERT_NE(h, 0u);
  uint32_t rec[4] = {0x1, 0, 0, 0};
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  // The number of handle lookups is taken before the refused writes, so an unchanged count proves
  // that the buffer was checked first. The read is called after the comparison and just has to
  // make no file call.
  const int lookups = doubles::lookups();
  doubles::clearFileCalls();
  // The write does not even look at the handle.
  EXPECT_EQ(eDIOWriteRec(h, nullptr, 0, -1), DIO_ERR_ARG);
  EXPECT_EQ(eDIOWriteRec(0, nullptr, 0, 0), DIO_ERR_ARG);
  EXPECT_EQ(doubles::lookups(), lookups);
  EXPECT_EQ(eDIOReadRec(h, nullptr, 0), DIO_ERR_ARG);
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(objectOf(h)->filePos, 60);
  EXPECT_EQ(objectOf(h)->hdr.nRecs, 1);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

TEST_F(RecordTest, WithoutAReadableDescriptorNothingIsTransferred) {
  MH h = create();
  ASSERT_NE(h, 0u);
  uint32_t rec[4] = {0x3, 1, 2, 3};
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  DIO *dio = objectOf(h);
  // The copy is compared byte for byte after each refusal, which covers nRecs and the counters
  // together.
  const DIOHdr hdr = dio->hdr;
  // The descriptor is kept because one variant overwrites it. It must be put back before the next
  // variant, which tests the flag alone, and before the close.
  const int32_t fd = dio->fd;
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "fd -1" : "DIO_READ clear");
    if (variant == 0) dio->fd = -1;
    else dio->flags &= ~DIO_READ;
    doubles::clearFileCalls();
    uint32_t buf[4] = {0xFFFFFFFF, 1, 2, 3};
    EXPECT_EQ(eDIOWriteRec(h, buf, 0, -1), DIO_ERR_ARG);
    // The mask is applied before the descriptor is looked at, so a caller cannot rely on its
    // buffer being unchanged after an error.
    EXPECT_EQ(buf[0], 0x177u);  // word 0 is replaced all the same
    EXPECT_EQ(eDIOWriteRec(h, buf, 1, 0), DIO_ERR_ARG);
    uint32_t in[4] = {9, 9, 9, 9};
    EXPECT_EQ(eDIOReadRec(h, in, 0), DIO_ERR_ARG);
    EXPECT_EQ(Words(in, in + 4), (Words{9, 9, 9, 9}));
    EXPECT_TRUE(steps().empty());
    EXPECT_EQ(std::memcmp(&dio->hdr, &hdr, sizeof hdr), 0);
    EXPECT_EQ(dio->filePos, 60);
    dio->fd = fd;
    dio->flags |= DIO_READ;
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

TEST_F(RecordTest, ReadOutsideTheRecordsIsRefused) {
  MH h = create();
  ASSERT_NE(h, 0u);
  uint32_t rec[4] = {0x1, 1, 2, 3};
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  doubles::clearFileCalls();
  // With two records, index 2 is the first one outside. A write would turn such an index into an
  // append, but a read has nothing to fall back on.
  for (int32_t index : {-1, 2, 3, INT32_MIN, INT32_MAX}) {
    uint32_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(eDIOReadRec(h, buf, index), DIO_ERR_ARG) << index;
    EXPECT_EQ(Words(buf, buf + 4), (Words{9, 9, 9, 9}));
  }
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(objectOf(h)->filePos, 76);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

// A transfer fails: the result, then filePos 0 and the header copy as it
// was, and a repeat of the same call seeks to the record again and succeeds.
TEST_F(RecordTest, FailedTransfersResetTheCacheAndLeaveTheCountersAlone) {
  enum Kind { Append, Overwrite, FlagsOnly, Read };
  struct Case {
    const char *what;
    Kind kind;
    Op op;
    int32_t result;
    // The code follows the call, not the operation that failed: when a write cannot read the old
    // flag word, it still returns DIO_ERR_WRITE.
    int32_t code;
    bool writes;  // whether a write was attempted
  } cases[] = {
      {"append, write fails", Append, Op::Write, -1, DIO_ERR_WRITE, true},
      {"append, write short", Append, Op::Write, 9, DIO_ERR_WRITE, true},
      {"overwrite, old word unreadable", Overwrite, Op::Read, -1, DIO_ERR_WRITE, false},
      {"overwrite, old word short", Overwrite, Op::Read, 2, DIO_ERR_WRITE, false},
      {"overwrite, write fails", Overwrite, Op::Write, -1, DIO_ERR_WRITE, true},
      {"overwrite, write short", Overwrite, Op::Write, 15, DIO_ERR_WRITE, true},
      {"flags only, old word unreadable", FlagsOnly, Op::Read, 0, DIO_ERR_WRITE, false},
      {"flags only, write short", FlagsOnly, Op::Write, 3, DIO_ERR_WRITE, true},
      {"read fails", Read, Op::Read, -1, DIO_ERR_READ, false},
      {"read short", Read, Op::Read, 15, DIO_ERR_READ, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doubles::reset();
    MH h = create();
    ASSERT_NE(h, 0u);
    uint32_t r[4] = {0x1, 1, 2, 3};
    ASSERT_EQ(eDIOWriteRec(h, r, 0, -1), DIO_OK);
    r[0] = 0x2;
    ASSERT_EQ(eDIOWriteRec(h, r, 0, -1), DIO_OK);
    DIO *dio = objectOf(h);
    // Stand where the call will start, so that only a reset cache seeks.
    const int32_t target = c.kind == Append ? 76 : 60;
    // Reading record 0 leaves the descriptor at 60, the start of record 1. After the two appends
    // it already stands at 76, where a third one begins.
    if (c.kind != Append) {
      uint32_t skip[4];
      ASSERT_EQ(eDIOReadRec(h, skip, 0), DIO_OK);
    }
    ASSERT_EQ(dio->filePos, target);
    const DIOHdr hdr = dio->hdr;
    const std::vector<uint8_t> file = doubles::fileBytes("ds");

    uint32_t buf[4] = {0x4, 7, 8, 9};
    // Both attempts go through the same lambda, so the repeat differs from the first just in that
    // no failure is armed.
    auto call = [&] {
      switch (c.kind) {
        case Append: return eDIOWriteRec(h, buf, 0, -1);
        case Overwrite: return eDIOWriteRec(h, buf, 0, 1);
        case FlagsOnly: return eDIOWriteRec(h, buf, 1, 1);
        case Read: return eDIOReadRec(h, buf, 1);
      }
      return 0;
    };
    // The failure is armed after the preparation, so that it meets the first matching operation of
    // the call under test. The result is either an error value or a byte count that is too small.
    doubles::failNth(c.op, 1, c.result);
    doubles::clearFileCalls();
    EXPECT_EQ(call(), c.code);
    EXPECT_EQ(dio->filePos, 0);
    // An append must not raise nRecs before its write has succeeded. As it stays at 2, the repeat
    // goes to 76 again and replaces whatever a short write left there.
    EXPECT_EQ(std::memcmp(&dio->hdr, &hdr, sizeof hdr), 0);
    EXPECT_EQ(doubles::countCalls(Op::Write), c.writes ? 1 : 0);
    // The bytes are compared just for writes that stopped at the old word. A short write may
    // already have changed part of the record.
    if (!c.writes && c.kind != Read) {
      EXPECT_EQ(doubles::fileBytes("ds"), file);
    }

    doubles::clearFileCalls();
    ASSERT_EQ(call(), DIO_OK);
    ASSERT_FALSE(steps().empty());
    // Without the reset the cache would still equal the target and the repeat would transfer from
    // wherever the failed call left the descriptor. A cached 0 matches no record start and forces
    // the seek.
    EXPECT_EQ(steps()[0], seekTo(target));
    if (c.kind == Read) {
      EXPECT_EQ(Words(buf, buf + 4), (Words{0x2, 1, 2, 3}));
    } else {
      EXPECT_EQ(testbytes::wordAt(doubles::fileBytes("ds"), static_cast<size_t>(target)), 0x4u);
    }
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
}

// A transfer from where a failed seek left the descriptor would hit another
// record (or put the header after the records), so none follows one.
TEST_F(RecordTest, NoTransferFollowsAFailedSeek) {
  enum Kind { Overwrite, FlagsOnly, Read, Close };
  const struct {
    const char *what;
    Kind kind;
    int nthSeek;
    int32_t code;
    // The one read in this column is that of the old flag word, which comes between the two seeks
    // of an overwrite.
    int reads;  // transfers made before the failed seek or after it
  } cases[] = {
      {"overwrite, seek to the record", Overwrite, 1, DIO_ERR_WRITE, 0},
      {"overwrite, seek back over the old word", Overwrite, 2, DIO_ERR_WRITE, 1},
      {"flags only, seek to the record", FlagsOnly, 1, DIO_ERR_WRITE, 0},
      {"flags only, seek back over the old word", FlagsOnly, 2, DIO_ERR_WRITE, 1},
      {"read, seek to the record", Read, 1, DIO_ERR_READ, 0},
      {"close, seek to the header", Close, 1, DIO_ERR_WRITE, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    doubles::reset();
    MH h = create();
    uint32_t r[4] = {0x1, 1, 2, 3};
    ASSERT_EQ(eDIOWriteRec(h, r, 0, -1), DIO_OK);
    r[0] = 0x2;
    // The calls below all go to record 0 at 44 or to the header, so each of them needs a seek from
    // here.
    ASSERT_EQ(eDIOWriteRec(h, r, 0, -1), DIO_OK);  // the descriptor stands at 76
    const std::vector<uint8_t> file = doubles::fileBytes("ds");
    uint32_t buf[4] = {0x4, 7, 8, 9};
    auto call = [&] {
      switch (c.kind) {
        case Overwrite: return eDIOWriteRec(h, buf, 0, 0);
        case FlagsOnly: return eDIOWriteRec(h, buf, 1, 0);
        case Read: return eDIOReadRec(h, buf, 0);
        case Close: return eDIOClose(h);
      }
      return 0;
    };
    // The count starts with the call under test: seek 1 goes to the record or the header, seek 2
    // steps back over the flag word that was read.
    doubles::failNth(Op::Seek, c.nthSeek);
    doubles::clearFileCalls();
    EXPECT_EQ(call(), c.code);
    EXPECT_EQ(doubles::countCalls(Op::Write), 0);
    EXPECT_EQ(doubles::countCalls(Op::Read), c.reads);
    EXPECT_EQ(doubles::fileBytes("ds"), file);
    // The handle is gone even though the close returned an error, so neither its object nor a
    // repeat of the call can be tried.
    if (c.kind == Close) continue;  // closed all the same
    EXPECT_EQ(objectOf(h)->filePos, 0);
    ASSERT_EQ(call(), DIO_OK) << "a repeat seeks again";
    // A read leaves the first record's word 0x1 in place, while both kinds of write replace it
    // with 0x4.
    EXPECT_EQ(testbytes::wordAt(doubles::fileBytes("ds"), 44), c.kind == Read ? 0x1u : 0x4u);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
}

TEST_F(RecordTest, WritesThroughAReadOnlyDescriptorFailAndCloseWritesNoHeader) {
  doubles::fileBytes("five") = testdata::fileFor(3, 1, testdata::fiveRecords());
  const std::vector<uint8_t> before = doubles::fileBytes("five");
  MH h = mhDIOOpen("five");
  ASSERT_NE(h, 0u);
  DIO *dio = objectOf(h);
  const DIOHdr hdr = dio->hdr;
  uint32_t rec[5] = {0x1, 0, 0, 0, 0};
  // The dataset is readable, so the call passes its argument checks and fails at the transfer.
  // That gives DIO_ERR_WRITE here and not DIO_ERR_ARG.
  EXPECT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_ERR_WRITE);
  EXPECT_EQ(dio->filePos, 0);
  EXPECT_EQ(eDIOWriteRec(h, rec, 1, 2), DIO_ERR_WRITE);
  EXPECT_EQ(std::memcmp(&dio->hdr, &hdr, sizeof hdr), 0);
  // The close succeeds because it does not try to write the header back through a descriptor
  // opened for reading.
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(doubles::fileBytes("five"), before);
}

TEST_F(RecordTest, ACorruptShapeIsRefusedBeforeAnyPositionIsFormed) {
  struct Case {
    int32_t recWords, nRecs;
  } cases[] = {{0, 2}, {-1, 2}, {-5, 2}, {INT32_MIN, 2}, {5, -1}, {5, INT32_MIN}, {0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "recWords " << c.recWords << ", nRecs " << c.nRecs);
    doubles::reset();
    DIOHdr bad = testdata::headerFor(3, 1, {});
    bad.recWords = c.recWords;
    bad.nRecs = c.nRecs;
    doubles::fileBytes("bad") = testdata::fileWith(bad, testdata::fiveRecords());
    for (bool writable : {false, true}) {
      SCOPED_TRACE(writable ? "mhDIONew" : "mhDIOOpen");
      // mhDIONew takes a header over whatever its shape, given zero arguments.
      MH h = writable ? mhDIONew("bad", 0, 0, 0, 0) : mhDIOOpen("bad");
      ASSERT_NE(h, 0u);
      ASSERT_EQ(objectOf(h)->hdr.recWords, c.recWords);
      // The position is taken as each way of opening leaves it, and the refused calls must not
      // move it.
      const int32_t filePos = objectOf(h)->filePos;
      doubles::clearFileCalls();
      uint32_t buf[8] = {0x1, 1, 2, 3, 4, 5, 6, 7};
      EXPECT_EQ(eDIOWriteRec(h, buf, 0, -1), DIO_ERR_ARG);
      EXPECT_EQ(eDIOWriteRec(h, buf, 0, 0), DIO_ERR_ARG);
      EXPECT_EQ(eDIOWriteRec(h, buf, 1, 1), DIO_ERR_ARG);
      EXPECT_EQ(eDIOReadRec(h, buf, 0), DIO_ERR_ARG);
      EXPECT_EQ(eDIOReadRec(h, buf, 1), DIO_ERR_ARG);
      // An append would also be placed by nRecs and recWords, so it is refused along with the
      // calls that name an index.
      EXPECT_TRUE(steps().empty());
      EXPECT_EQ(objectOf(h)->hdr.nRecs, c.nRecs);
      EXPECT_EQ(objectOf(h)->filePos, filePos);
      ASSERT_EQ(eDIOClose(h), DIO_OK);
    }
  }
}

TEST_F(RecordTest, NoRecordIsWrittenPastTheFileSizeLimit) {
  // 20-byte records; record 107374180 would end at 2^31 + 16.
  struct Case {
    const char *what;
    int32_t nIn, nRecs;
  } cases[] = {
      {"the first record past the limit", 3, 107374180},
      {"a position that wraps to 24, inside the header", 3, INT32_MAX},
      {"a position that wraps negative", 3, 200000000},
      {"the largest shape: not even record 0 fits", 536870910, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doubles::reset();
    DIOHdr big = testdata::headerFor(c.nIn, c.nIn == 3 ? 1 : 0, {});
    big.nRecs = c.nRecs;
    const std::vector<uint8_t> before = testdata::fileWith(big, testdata::fiveRecords());
    doubles::fileBytes("big") = before;
    MH h = mhDIONew("big", c.nIn, c.nIn == 3 ? 1 : 0, 0, 0);
    ASSERT_NE(h, 0u);
    DIO *dio = objectOf(h);
    ASSERT_EQ(dio->hdr.nRecs, c.nRecs);  // taken over
    const DIOHdr hdr = dio->hdr;
    const int32_t filePos = dio->filePos;
    doubles::clearFileCalls();
    // For the largest shape this buffer is far shorter than a record, so the refusal has to come
    // before anything is transferred from it.
    uint32_t buf[5] = {0x1, 1, 2, 3, 4};
    EXPECT_EQ(eDIOWriteRec(h, buf, 0, -1), DIO_ERR_WRITE);
    // Index -1 turns the flags-only write into a whole append, so it meets the same limit.
    EXPECT_EQ(eDIOWriteRec(h, buf, 1, -1), DIO_ERR_WRITE);
    // In the first case nRecs is exactly 107374180, so that index would be an append and not an
    // existing record.
    if (c.nRecs > 107374180) {
      // Existing records beyond the limit cannot be addressed either.
      EXPECT_EQ(eDIOWriteRec(h, buf, 0, 107374180), DIO_ERR_WRITE);
      EXPECT_EQ(eDIOWriteRec(h, buf, 1, c.nRecs - 1), DIO_ERR_WRITE);
      EXPECT_LT(eDIOReadRec(h, buf, c.nRecs - 1), 0);
    }
    EXPECT_EQ(doubles::countCalls(Op::Write), 0);
    EXPECT_EQ(doubles::countCalls(Op::Read), 0);
    EXPECT_EQ(std::memcmp(&dio->hdr, &hdr, sizeof hdr), 0);
    EXPECT_EQ(dio->filePos, filePos);
    EXPECT_EQ(doubles::fileBytes("big"), before);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
}

TEST_F(RecordTest, HugeShapesAndIndicesNeverOverflowThePositionArithmetic) {
  // index x recWords x 4 reaches 2^64 for these; the sanitizer suite reports
  // any overflow, and every such record lies far beyond the 2^31-byte limit.
  for (int32_t recWords : {INT32_MAX, 0x7FFFFFF0, 0x40000001, 536870912}) {
    SCOPED_TRACE(recWords);
    doubles::reset();
    DIOHdr bad = testdata::headerFor(3, 1, {});
    bad.recWords = recWords;
    // With nRecs this large the indices below all count as existing records, so the position limit
    // has to turn them down and not the range check.
    bad.nRecs = INT32_MAX;
    doubles::fileBytes("bad") = testdata::fileWith(bad, testdata::fiveRecords());
    for (bool writable : {false, true}) {
      SCOPED_TRACE(writable ? "mhDIONew" : "mhDIOOpen");
      MH h = writable ? mhDIONew("bad", 0, 0, 0, 0) : mhDIOOpen("bad");
      ASSERT_NE(h, 0u);
      doubles::clearFileCalls();
      uint32_t buf[5] = {0x1, 1, 2, 3, 4};
      // Even the smallest pair is too large: index 2 with 536870912 words starts 2^32 bytes behind
      // the header.
      for (int32_t index : {INT32_MAX - 1, 0x7FFFFFF0, 0x40000000, 2}) {
        SCOPED_TRACE(index);
        EXPECT_LT(eDIOReadRec(h, buf, index), 0);
        EXPECT_LT(eDIOWriteRec(h, buf, 0, index), 0);
        EXPECT_LT(eDIOWriteRec(h, buf, 1, index), 0);
      }
      EXPECT_LT(eDIOWriteRec(h, buf, 0, -1), 0);  // an append as record INT32_MAX
      EXPECT_EQ(doubles::countCalls(Op::Read), 0);
      EXPECT_EQ(doubles::countCalls(Op::Write), 0);
      // Set-up has to read the same records and reports the position as a failed read in both
      // modes.
      EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 0), DIO_ERR_READ);
      EXPECT_EQ(eDIOSetUp(h, 1, nullptr, 0), DIO_ERR_READ);
      ASSERT_EQ(eDIOClose(h), DIO_OK);
    }
  }
}

TEST_F(RecordTest, TheLastRecordBelowTheLimitIsStillAddressed) {
  // Record 107374179 ends at 2^31 - 4; an overwrite of it gets as far as the
  // read of its old flag word, which this short file cannot deliver.
  DIOHdr big = testdata::headerFor(3, 1, {});
  // One record more than the index used below, which makes that index the last existing record and
  // its write an overwrite.
  big.nRecs = 107374180;
  doubles::fileBytes("big") = testdata::fileWith(big, {});
  MH h = mhDIONew("big", 3, 1, 0, 0);
  ASSERT_NE(h, 0u);
  doubles::clearFileCalls();
  uint32_t buf[5] = {0x1, 1, 2, 3, 4};
  EXPECT_EQ(eDIOWriteRec(h, buf, 0, 107374179), DIO_ERR_WRITE);
  // 44 + 107374179 * 20 = 2147483624 still fits in 32 signed bits, so the seek is made. The file
  // holds no records, so the read comes back short and no write follows.
  EXPECT_EQ(steps(), (std::vector<Step>{seekTo(2147483624), readOf(4)}));
  EXPECT_EQ(eDIOReadRec(h, buf, 107374179), DIO_ERR_READ);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

}  // namespace
