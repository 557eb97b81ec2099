// The dataset object: creation and take-over of headers, opening, release of
// set-up state, closing, and what every failure leaves behind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/support/setup_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/dataset.h"

using doubles::Op;
using testbytes::wordsOf;
using testdata::objectOf;

namespace {

using Words = std::vector<uint32_t>;

Words headerWords(const std::string &path) { return wordsOf(doubles::fileBytes(path), 0, 11); }

Words wordsOfHdr(const DIOHdr &h) {
  return wordsOf(testdata::headerBytes(h), 0, 11);
}

// A header as mhDIONew starts it.
DIOHdr fresh(int32_t nIn, int32_t nOut, int32_t tag, int32_t dataOff) {
  DIOHdr h{};
  h.magic = DIO_HDR_MAGIC;
  h.tag = tag;
  h.recWords = 1 + nIn + nOut;
  h.nIn = nIn;
  h.nOut = nOut;
  h.dataOff = dataOff;
  return h;
}

// recWords is passed separately from nIn and nOut so that a case can make them contradict each
// other. With nRecs 10 the counters become 10, 5, 0 and 15, keeping nSet[3] the sum of the first
// two.
DIOHdr shaped(int32_t nIn, int32_t nOut, int32_t recWords, int32_t nRecs, uint32_t magic = DIO_HDR_MAGIC) {
  DIOHdr h{};
  h.magic = magic;
  // The tests using this header pass tag 7 to mhDIONew, so 99 or 7 in the result tells whether the
  // found header or a new one is in force.
  h.tag = 99;
  h.nRecs = nRecs;
  h.recWords = recWords;
  h.nIn = nIn;
  h.nOut = nOut;
  h.nSet[0] = nRecs;
  h.nSet[1] = nRecs / 2;
  h.nSet[3] = h.nSet[0] + h.nSet[1];
  h.dataOff = 1234;  // never used: dataOff always comes from the position
  return h;
}

// A header followed by `tail` bytes of something recognisable.
std::vector<uint8_t> fileOf(const DIOHdr &h, size_t tail) {
  std::vector<uint8_t> f = testdata::headerBytes(h);
  for (size_t i = 0; i < tail; ++i) f.push_back(static_cast<uint8_t>(0x40 + i % 64));
  return f;
}

class ObjectTest : public DoublesTest {};

TEST_F(ObjectTest, NewWithCreateFlagStartsAnEmptyFileWithAFreshHeader) {
  doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
  MH h = mhDIONew("ds", 2, 1, -7, 1);
  ASSERT_NE(h, 0u);
  // The header is on disk at once, dataOff 0 there.
  EXPECT_EQ(doubles::fileBytes("ds").size(), 44u);
  EXPECT_EQ(headerWords("ds"), wordsOfHdr(fresh(2, 1, -7, 0)));
  // c refers to the live call log, not a copy: after clearFileCalls below, the same indices
  // address the calls of eDIOClose.
  const auto &c = doubles::fileCalls();
  ASSERT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Open, Op::Seek, Op::Write, Op::Seek}));
  EXPECT_EQ(c[0].a, XDIO_OPEN_CREATE);
  EXPECT_EQ(c[1].a, 0);
  EXPECT_EQ(c[1].b, XDIO_SEEK_SET);
  EXPECT_EQ(c[2].a, 44);
  EXPECT_EQ(c[3].b, XDIO_SEEK_CUR);
  EXPECT_EQ(doubles::allocationSizes(), (std::vector<uint32_t>{sizeof(DIO)}));

  DIO *dio = objectOf(h);
  ASSERT_NE(dio, nullptr);
  EXPECT_EQ(dio->hSelf, h);
  EXPECT_EQ(dio->flags, DIO_READ | DIO_WRITE);
  EXPECT_EQ(dio->fd, c[0].result);
  // The copy in memory has dataOff 44 while the disk still has 0, because the position is asked
  // for after the header bytes have gone out. The write-back at close brings the two into line.
  EXPECT_EQ(wordsOfHdr(dio->hdr), wordsOfHdr(fresh(2, 1, -7, 44)));
  EXPECT_EQ(dio->filePos, 44);
  // Cleared as a whole: the allocator hands out patterned memory.
  EXPECT_EQ(dio->block, nullptr);
  EXPECT_EQ(dio->scratch, nullptr);
  EXPECT_EQ(dio->recOff[3], nullptr);
  EXPECT_EQ(dio->selActive, nullptr);
  EXPECT_EQ(dio->selWords, 0);
  EXPECT_EQ(dio->stride, 0);
  EXPECT_EQ(dio->randState, 0u);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(dio->cursor[k], 0);
  EXPECT_EQ(dio->classTabOwn, nullptr);
  EXPECT_EQ(dio->classTab, nullptr);

  doubles::clearFileCalls();
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  // Written back with dataOff 44, then to the end and closed.
  ASSERT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Seek, Op::Write, Op::Seek, Op::Seek, Op::Close}));
  // c[3] is now the fourth call of the close, the seek to the end that follows the header write
  // and its position query.
  EXPECT_EQ(c[3].b, XDIO_SEEK_END);
  EXPECT_EQ(headerWords("ds"), wordsOfHdr(fresh(2, 1, -7, 44)));
  EXPECT_EQ(doubles::fileBytes("ds").size(), 44u);
}

TEST_F(ObjectTest, NewWithoutCreateFlagOnAnEmptyOrMissingFileStartsAFreshHeader) {
  // Merely asking for a path's bytes creates the file with length 0, which is what sets "empty"
  // apart from "missing".
  doubles::fileBytes("empty");
  for (const char *path : {"empty", "missing"}) {
    SCOPED_TRACE(path);
    doubles::clearFileCalls();
    MH h = mhDIONew(path, 3, 1, 7, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(doubles::fileCalls()[0].a, XDIO_OPEN_UPDATE);
    EXPECT_EQ(headerWords(path), wordsOfHdr(fresh(3, 1, 7, 0)));
    EXPECT_EQ(objectOf(h)->filePos, 44);
    EXPECT_EQ(objectOf(h)->hdr.dataOff, 44);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
    EXPECT_EQ(doubles::fileBytes(path).size(), 44u);
  }
}

// An argument of 0 acts as a wildcard for that count. The magic is compared in either case, a
// nonzero argument must equal the stored count, and recWords is compared only when neither
// argument is 0. For 3 and 1 it must be 1 + 3 + 1 = 5, so a stored 6 is refused.
TEST_F(ObjectTest, NewWithoutCreateFlagTakesOverOnlyACompatibleHeader) {
  struct Case {
    const char *what;
    int32_t nIn, nOut;  // arguments
    DIOHdr found;       // in the file
    bool takenOver;
  } cases[] = {
      {"same shape, other tag", 3, 1, shaped(3, 1, 5, 10), true},
      {"other nIn", 3, 1, shaped(4, 1, 6, 10), false},
      {"other nOut, recWords right for the arguments", 3, 1, shaped(3, 2, 5, 10), false},
      {"right nIn and nOut, wrong recWords", 3, 1, shaped(3, 1, 6, 10), false},
      {"wrong magic", 3, 1, shaped(3, 1, 5, 10, 0x44493030), false},
      {"both wildcards", 0, 0, shaped(5, 2, 8, 3), true},
      {"both wildcards, inconsistent shape", 0, 0, shaped(3, 1, 17, 3), true},
      {"both wildcards, wrong magic", 0, 0, shaped(3, 1, 5, 3, 0x31303444), false},
      {"nIn wildcard, any nIn and recWords", 0, 2, shaped(7, 2, 99, 4), true},
      {"nIn wildcard, other nOut", 0, 2, shaped(0, 1, 2, 4), false},
      {"nIn wildcard, recWords not compared", 0, 1, shaped(2, 1, 77, 4), true},
      {"nOut wildcard, any nOut and recWords", 3, 0, shaped(3, 5, 1, 6), true},
      {"nOut wildcard, other nIn", 3, 0, shaped(2, 0, 3, 6), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doubles::reset();
    const std::vector<uint8_t> before = fileOf(c.found, 200);
    doubles::fileBytes("ds") = before;
    MH h = mhDIONew("ds", c.nIn, c.nOut, 7, 0);
    ASSERT_NE(h, 0u);
    // A taken-over header keeps its own tag and counters; the tag argument 7 matters for a fresh
    // one alone. A fresh header stores a wildcard 0 as given, so the arguments 0 and 2 give
    // recWords 3.
    DIOHdr expected = c.takenOver ? c.found : fresh(c.nIn, c.nOut, 7, 0);
    // On disk at once: a taken-over header with dataOff 44, a fresh one with 0.
    expected.dataOff = c.takenOver ? 44 : 0;
    EXPECT_EQ(headerWords("ds"), wordsOfHdr(expected));
    expected.dataOff = 44;
    EXPECT_EQ(wordsOfHdr(objectOf(h)->hdr), wordsOfHdr(expected));
    EXPECT_EQ(objectOf(h)->filePos, 44);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
    EXPECT_EQ(headerWords("ds"), wordsOfHdr(expected));
    // Nothing after the header is touched, nor is the file shortened.
    const std::vector<uint8_t> &after = doubles::fileBytes("ds");
    // std::equal below reads as many bytes from after as before holds, so a shorter file has to
    // stop the test here.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin() + 44, before.end(), after.begin() + 44));
    EXPECT_EQ(doubles::openDescriptors(), 0);
    EXPECT_EQ(doubles::liveBlocks(), 0);
  }
}

TEST_F(ObjectTest, ATakenOverDatasetIsContinuedAfterItsLastRecord) {
  // The tail is exactly ten records of 5 words or 20 bytes, as the header claims, so the file ends
  // where record 10 belongs.
  doubles::fileBytes("ds") = fileOf(shaped(3, 1, 5, 10), 10 * 20);
  MH h = mhDIONew("ds", 3, 1, 7, 0);
  ASSERT_NE(h, 0u);
  uint32_t rec[5] = {0x1, 1, 2, 3, testbytes::bits(0.5f)};
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  // An append is one seek, here to 44 + 10 x 20 = 244, and one write. The new count stays in
  // memory until the close writes the header.
  ASSERT_EQ(doubles::fileCalls().size(), 2u);
  EXPECT_EQ(doubles::fileCalls()[0].op, Op::Seek);
  EXPECT_EQ(doubles::fileCalls()[0].a, 44 + 10 * 20);
  EXPECT_EQ(objectOf(h)->hdr.nRecs, 11);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(doubles::fileBytes("ds").size(), 44u + 11 * 20);
  EXPECT_EQ(headerWords("ds")[2], 11u);
}

TEST_F(ObjectTest, AReplacedHeaderStartsOverFromRecordZero) {
  // The stored records have 6 words or 24 bytes, and their nIn 4 does not match the argument 3, so
  // the header is replaced.
  doubles::fileBytes("ds") = fileOf(shaped(4, 1, 6, 10), 10 * 24);
  MH h = mhDIONew("ds", 3, 1, 7, 0);
  ASSERT_NE(h, 0u);
  uint32_t rec[5] = {0x2, 1, 2, 3, testbytes::bits(0.5f)};
  ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  const auto &f = doubles::fileBytes("ds");
  EXPECT_EQ(f.size(), 44u + 10 * 24);  // the old bytes stay beyond record 0
  EXPECT_EQ(wordsOf(f, 44, 5), (Words{0x2, 1, 2, 3, testbytes::bits(0.5f)}));
  EXPECT_EQ(headerWords("ds")[2], 1u);
}

TEST_F(ObjectTest, APartialHeaderIsTreatedAsNone) {
  // The first bytes of a header that the wildcards would otherwise accept.
  const std::vector<uint8_t> whole = fileOf(shaped(3, 1, 5, 10), 0);
  // The cuts fall inside the magic, after it, after nRecs, after nOut and one byte before the end.
  // At 24 bytes the magic and the whole shape are present, yet the header still counts as absent.
  for (size_t size : {1u, 4u, 12u, 24u, 43u}) {
    SCOPED_TRACE(size);
    doubles::reset();
    doubles::fileBytes("part") = std::vector<uint8_t>(whole.begin(), whole.begin() + size);
    MH h = mhDIONew("part", 0, 0, 7, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(wordsOfHdr(objectOf(h)->hdr), wordsOfHdr(fresh(0, 0, 7, 44)));
    EXPECT_EQ(headerWords("part"), wordsOfHdr(fresh(0, 0, 7, 0)));
    ASSERT_EQ(eDIOClose(h), DIO_OK);
    EXPECT_EQ(doubles::fileBytes("part").size(), 44u);
  }
}

TEST_F(ObjectTest, AShortHeaderReadLeavesTheFreshHeaderStanding) {
  // Both results are non-negative, which mhDIONew takes as the end of the file. The file does hold
  // a full header that the wildcards would accept, so the result of the read alone decides.
  for (int32_t result : {0, 20}) {
    SCOPED_TRACE(result);
    doubles::reset();
    doubles::fileBytes("ds") = fileOf(shaped(3, 1, 5, 10), 200);
    doubles::failNth(Op::Read, 1, result);
    MH h = mhDIONew("ds", 0, 0, 7, 0);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(wordsOfHdr(objectOf(h)->hdr), wordsOfHdr(fresh(0, 0, 7, 44)));
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
}

TEST_F(ObjectTest, AFailedHeaderReadFailsCreationAndWritesNothing) {
  // A transient I/O error must not cost the dataset its records.
  const std::vector<uint8_t> before = fileOf(shaped(3, 1, 5, 10), 200);
  doubles::fileBytes("ds") = before;
  // A result of -1 is an error rather than a short read. Starting afresh here would write a header
  // with nRecs 0 over a good one.
  doubles::failNth(Op::Read, 1, -1);
  EXPECT_EQ(mhDIONew("ds", 3, 1, 7, 0), 0u);
  EXPECT_EQ(doubles::countCalls(Op::Write), 0);
  EXPECT_EQ(doubles::fileBytes("ds"), before);
  EXPECT_EQ(doubles::countCalls(Op::Close), 1);
  // Descriptors and blocks are checked by the fixture.
}

TEST_F(ObjectTest, NewRefusesANegativeOrOverflowingShapeBeforeTheOpen) {
  const std::vector<uint8_t> before = testdata::fileFor(3, 1, testdata::fiveRecords());
  doubles::fileBytes("ds") = before;
  struct Case {
    int32_t nIn, nOut;
  } cases[] = {
      {-1, 1}, {3, -1}, {INT32_MIN, 0}, {-2, 1},  // -2 + 1 + 1 = 0 would look harmless
      {536870911, 0},                             // 4 x 2^29 = 2^31 bytes
      {268435456, 268435455},                     // the same size, split
      {INT32_MAX, 0}, {INT32_MAX, INT32_MAX}, {0x40000000, 0x3FFFFFFF},
  };
  // A record of (1 + nIn + nOut) x 4 bytes must fit in an int32_t, and the sum itself can wrap
  // before it is multiplied: 0x40000000 + 0x3FFFFFFF + 1 is already 2^31.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nIn << ", " << c.nOut);
    // With the create flag the open would empty the file, so a check made after it would lose the
    // old data.
    for (int32_t create : {1, 0}) {
      EXPECT_EQ(mhDIONew("ds", c.nIn, c.nOut, 7, create), 0u);
      EXPECT_TRUE(doubles::fileCalls().empty());
      EXPECT_EQ(doubles::allocations(), 0);
      EXPECT_EQ(doubles::fileBytes("ds"), before);
    }
  }
  // The largest record that fits: 4 x (2^29 - 1) bytes.
  MH h = mhDIONew("ds", 536870910, 0, 7, 1);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(objectOf(h)->hdr.recWords, 536870911);
  EXPECT_EQ(eDIOClose(h), DIO_OK);
}

TEST_F(ObjectTest, OpenReadsAnyHeaderOf44BytesUnexamined) {
  std::vector<uint8_t> junk = testbytes::wordBytes({0xCAFEF00D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFF});
  doubles::fileBytes("junk") = junk;
  MH h = mhDIOOpen("junk");
  ASSERT_NE(h, 0u);
  const auto &c = doubles::fileCalls();
  ASSERT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Open, Op::Seek, Op::Read, Op::Seek}));
  EXPECT_EQ(c[0].a, XDIO_OPEN_READ);
  DIO *dio = objectOf(h);
  EXPECT_EQ(dio->hSelf, h);
  // Without DIO_WRITE the close skips the header write-back, which would otherwise put the changed
  // dataOff into the file.
  EXPECT_EQ(dio->flags, DIO_READ);
  EXPECT_EQ(dio->fd, c[0].result);
  // filePos starts at 0 here although the header read leaves the descriptor at 44; mhDIONew sets
  // it to 44.
  EXPECT_EQ(dio->filePos, 0);
  EXPECT_EQ(wordsOfHdr(dio->hdr), (Words{0xCAFEF00D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 44}));
  EXPECT_EQ(dio->block, nullptr);
  EXPECT_EQ(dio->classTabOwn, nullptr);
  EXPECT_EQ(dio->cursor[2], 0);

  doubles::clearFileCalls();
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  EXPECT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Close}));  // an object for reading writes nothing
  EXPECT_EQ(doubles::fileBytes("junk"), junk);
}

TEST_F(ObjectTest, OpenFailsOnAMissingOrShortFile) {
  doubles::fileBytes("empty");
  doubles::fileBytes("short") = std::vector<uint8_t>(43, 0x31);
  EXPECT_EQ(mhDIOOpen("missing"), 0u);
  // The open comes before the allocation, so a failed open has no object to release.
  EXPECT_EQ(doubles::allocations(), 0);
  EXPECT_EQ(mhDIOOpen("empty"), 0u);
  EXPECT_EQ(mhDIOOpen("short"), 0u);
  EXPECT_EQ(doubles::countCalls(Op::Close), 2);
  EXPECT_EQ(doubles::countCalls(Op::Write), 0);
}

// The cases cover the open, the allocation, the header transfer and the registration of the
// handle. When the handle is refused, both an open descriptor and an allocated object have to be
// given up.
TEST_F(ObjectTest, CreationFailuresCloseTheDescriptorAndReleaseTheObject) {
  struct Case {
    const char *what;
    bool forNew;
    void (*fault)();
  } cases[] = {
      {"new: open", true, [] { doubles::failNth(Op::Open, 1); }},
      {"new: allocation", true, [] { doubles::failAllocNth(1); }},
      {"new: header write fails", true, [] { doubles::failNth(Op::Write, 1); }},
      {"new: header write short", true, [] { doubles::failNth(Op::Write, 1, 43); }},
      {"new: no handle", true, [] { doubles::failHandleNth(1); }},
      {"open: open", false, [] { doubles::failNth(Op::Open, 1); }},
      {"open: allocation", false, [] { doubles::failAllocNth(1); }},
      {"open: header read fails", false, [] { doubles::failNth(Op::Read, 1); }},
      {"open: header read short", false, [] { doubles::failNth(Op::Read, 1, 43); }},
      {"open: no handle", false, [] { doubles::failHandleNth(1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doubles::reset();
    doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
    c.fault();
    // Create flag 0 makes mhDIONew read the header and write it back, so the write faults hit the
    // taken-over header. A 43-byte read fails mhDIOOpen, whereas mhDIONew would start a fresh
    // header.
    MH h = c.forNew ? mhDIONew("ds", 3, 1, 7, 0) : mhDIOOpen("ds");
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(doubles::openDescriptors(), 0);
    EXPECT_EQ(doubles::liveBlocks(), 0);
    EXPECT_EQ(doubles::badCloses(), 0);
    EXPECT_EQ(doubles::badFrees(), 0);
  }
}

// A whole writing or reading session that tolerates any failure on the way;
// whatever fails, nothing may stay open or allocated afterwards.
void writeSession() {
  MH h = mhDIONew("ds", 3, 1, 7, 0);
  if (h == 0) return;
  // Shape 3 and 1 needs 5 words. Over the five-record file the appends become records 5 and 6, and
  // the later writes replace the flag word of record 0 and the whole of record 1.
  uint32_t rec[5] = {0x3, 1, 2, 3, 0};
  // Results are ignored because the session has to go on after a failure and still reach
  // eDIOClose, which gives back the descriptor and the object.
  eDIOWriteRec(h, rec, 0, -1);
  eDIOWriteRec(h, rec, 0, -1);
  rec[0] = 0x4;
  eDIOWriteRec(h, rec, 1, 0);
  eDIOWriteRec(h, rec, 0, 1);
  eDIOReadRec(h, rec, 0);
  eDIOClose(h);
}

void readSession() {
  MH h = mhDIOOpen("ds");
  if (h == 0) return;
  uint32_t rec[5];
  eDIOReadRec(h, rec, 3);
  eDIOReadRec(h, rec, 4);
  eDIOClose(h);
}

// A fault-free run first counts the calls per service, then the session is repeated with one of
// them failing at a time. Return codes are not looked at, just whether descriptors and blocks were
// given back, and not twice.
TEST_F(ObjectTest, EveryFailingServiceCallInTurnLeaksNothing) {
  for (void (*session)() : {writeSession, readSession}) {
    // How often each service is called when nothing fails.
    doubles::reset();
    doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
    session();
    int perOp[5];
    for (Op op : {Op::Open, Op::Close, Op::Read, Op::Write, Op::Seek})
      perOp[static_cast<int>(op)] = doubles::countCalls(op);
    const int allocs = doubles::allocations();
    // A session that gave up at its first call would leave next to nothing to strike and pass
    // unnoticed.
    ASSERT_GT(perOp[static_cast<int>(Op::Write)] + perOp[static_cast<int>(Op::Read)], 2);

    auto run = [&](const std::string &what, void (*fault)(int), int nth) {
      SCOPED_TRACE(testing::Message() << (session == writeSession ? "write: " : "read: ") << what
                                      << " #" << nth);
      doubles::reset();
      doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
      fault(nth);
      session();
      EXPECT_EQ(doubles::openDescriptors(), 0);
      EXPECT_EQ(doubles::liveBlocks(), 0);
      EXPECT_EQ(doubles::badCloses(), 0);
      EXPECT_EQ(doubles::badFrees(), 0);
    };
    for (int n = 1; n <= perOp[static_cast<int>(Op::Open)]; ++n)
      run("open", [](int k) { doubles::failNth(Op::Open, k); }, n);
    for (int n = 1; n <= perOp[static_cast<int>(Op::Read)]; ++n) {
      run("read", [](int k) { doubles::failNth(Op::Read, k); }, n);
      // A result of 2 is a transfer cut short, which can take another path than an outright
      // failure: for the header read in mhDIONew it means a fresh header instead of a failed
      // creation.
      run("short read", [](int k) { doubles::failNth(Op::Read, k, 2); }, n);
    }
    for (int n = 1; n <= perOp[static_cast<int>(Op::Write)]; ++n) {
      run("write", [](int k) { doubles::failNth(Op::Write, k); }, n);
      run("short write", [](int k) { doubles::failNth(Op::Write, k, 2); }, n);
    }
    for (int n = 1; n <= perOp[static_cast<int>(Op::Seek)]; ++n)
      run("seek", [](int k) { doubles::failNth(Op::Seek, k); }, n);
    for (int n = 1; n <= perOp[static_cast<int>(Op::Close)]; ++n)
      run("close", [](int k) { doubles::failNth(Op::Close, k); }, n);
    for (int n = 1; n <= allocs; ++n) run("allocation", doubles::failAllocNth, n);
    run("handle", doubles::failHandleNth, 1);
  }
}

TEST_F(ObjectTest, CloseReportsAFailedWriteBackOrCloseButStillReleasesEverything) {
  struct Case {
    const char *what;
    bool writer;
    Op op;
    int32_t result;
  } cases[] = {
      {"header write fails", true, Op::Write, -1},
      {"header write writes nothing", true, Op::Write, 0},
      {"header write comes up short", true, Op::Write, 43},
      {"a writer's close fails", true, Op::Close, -1},
      {"a reader's close fails", false, Op::Close, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    doubles::reset();
    doubles::fileBytes("in") = testdata::fileFor(3, 1, testdata::fiveRecords());
    MH h = c.writer ? mhDIONew("ds", 3, 1, 7, 1) : mhDIOOpen("in");
    ASSERT_NE(h, 0u);
    uint32_t rec[5] = {0x1, 1, 2, 3, 0};
    if (c.writer) {
      ASSERT_EQ(eDIOWriteRec(h, rec, 0, -1), DIO_OK);
    }
    // The fault is armed after creation and the append, so the first write or close it counts is
    // the one in eDIOClose.
    doubles::failNth(c.op, 1, c.result);
    // A reader writes nothing, yet its failed close is reported as DIO_ERR_WRITE as well.
    EXPECT_EQ(eDIOClose(h), DIO_ERR_WRITE);
    // The descriptor counts as closed even when the close reported an error, and it must not be
    // closed a second time.
    EXPECT_EQ(doubles::openDescriptors(), 0);
    EXPECT_EQ(doubles::liveBlocks(), 0);
    EXPECT_EQ(doubles::badCloses(), 0);
    EXPECT_EQ(eDIOClose(h), DIO_ERR_HANDLE);  // the handle names nothing now
  }
}

TEST_F(ObjectTest, AClosedOrUnknownHandleIsRefusedByEveryHandleFunction) {
  doubles::fileBytes("in") = testdata::fileFor(3, 1, testdata::fiveRecords());
  MH written = mhDIONew("out", 3, 1, 7, 1);
  MH opened = mhDIOOpen("in");
  ASSERT_NE(written, 0u);
  ASSERT_NE(opened, 0u);
  ASSERT_EQ(eDIOClose(written), DIO_OK);
  ASSERT_EQ(eDIOClose(opened), DIO_OK);
  const std::vector<uint8_t> out = doubles::fileBytes("out");
  doubles::clearFileCalls();
  const int allocs = doubles::allocations();

  const uint32_t mask[1] = {0x5};
  // Besides the two closed handles these are 0, a value that needs more than 32 bits, and all bits
  // set. The middle one would look like 7 if the handle were cut to 32 bits.
  for (MH h : {written, opened, MH{0}, MH{0x100000007u}, ~MH{0}}) {
    SCOPED_TRACE(h);
    uint32_t buf[5] = {0xFFFFFFFF, 1, 2, 3, 4};
    EXPECT_EQ(eDIOClose(h), DIO_ERR_HANDLE);
    EXPECT_EQ(eDIOFree(h), DIO_ERR_HANDLE);
    EXPECT_EQ(eDIOWriteRec(h, buf, 0, -1), DIO_ERR_HANDLE);
    EXPECT_EQ(buf[0], 0xFFFFFFFFu);  // not even word 0 is rewritten
    EXPECT_EQ(eDIOReadRec(h, buf, 0), DIO_ERR_HANDLE);
    EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 1), DIO_ERR_HANDLE);
    EXPECT_EQ(eDIOSetUp(h, 1, mask, 1), DIO_ERR_HANDLE);
    EXPECT_EQ(eDIOSetVarSel(h, nullptr), DIO_ERR_HANDLE);
    EXPECT_EQ(eDIOSetVarSel(h, mask), DIO_ERR_HANDLE);
    EXPECT_EQ(buf[1], 1u);
  }
  EXPECT_TRUE(doubles::fileCalls().empty());
  EXPECT_EQ(doubles::allocations(), allocs);
  EXPECT_EQ(doubles::fileBytes("out"), out);
}

TEST_F(ObjectTest, FreeWithoutSetUpChangesNothingVisible) {
  doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
  MH h = mhDIOOpen("ds");
  ASSERT_NE(h, 0u);
  uint32_t rec[5];
  ASSERT_EQ(eDIOReadRec(h, rec, 2), DIO_OK);
  DIO *dio = objectOf(h);
  DIO before;
  // The bytes are copied with memcpy so that padding matches too; a plain assignment need not
  // preserve it, and the memcmp below could then fail although no field had changed.
  std::memcpy(&before, dio, sizeof before);
  doubles::clearFileCalls();
  EXPECT_EQ(eDIOFree(h), DIO_OK);
  EXPECT_EQ(eDIOFree(h), DIO_OK);
  EXPECT_EQ(std::memcmp(&before, dio, sizeof before), 0);
  EXPECT_TRUE(doubles::fileCalls().empty());
  EXPECT_EQ(doubles::liveBlocks(), 1);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

TEST_F(ObjectTest, FreeReleasesTheSetUpStateAndKeepsTheOpenState) {
  for (int32_t inMemory : {0, 1}) {
    SCOPED_TRACE(inMemory);
    doubles::reset();
    doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
    // Create flag 0 takes over the five records and gives an object that is both readable and
    // writable, so both of those flags can be checked to survive eDIOFree.
    MH h = mhDIONew("ds", 3, 1, 7, 0);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(eDIOSetUp(h, inMemory, nullptr, 42), DIO_OK);
    DIO *dio = objectOf(h);
    // Without these two checks a set-up that allocated nothing would let the release checks below
    // pass without testing anything.
    ASSERT_NE(dio->block, nullptr);
    ASSERT_NE(dio->classTabOwn, nullptr);
    // The cursors get nonzero values by hand, so a release that cleared them would be seen.
    dio->cursor[0] = 2;
    dio->cursor[3] = 1;
    const DIOHdr hdr = dio->hdr;
    const int32_t fd = dio->fd;
    const int32_t filePos = dio->filePos;

    EXPECT_EQ(eDIOFree(h), DIO_OK);
    EXPECT_EQ(doubles::liveBlocks(), 1);  // the object alone
    expectNotSetUp(dio, DIO_READ | DIO_WRITE);
    // What belongs to the open object stays.
    EXPECT_EQ(dio->hSelf, h);
    EXPECT_EQ(std::memcmp(&dio->hdr, &hdr, sizeof hdr), 0);
    EXPECT_EQ(dio->fd, fd);
    EXPECT_EQ(dio->filePos, filePos);
    EXPECT_EQ(dio->cursor[0], 2);
    EXPECT_EQ(dio->cursor[3], 1);
    EXPECT_EQ(lDIOGetNumRecs(dio, 3), 4);

    // The second set-up works only if the release left nothing that blocks it. The close then has
    // set-up blocks to give back without an eDIOFree before it.
    ASSERT_EQ(eDIOSetUp(h, inMemory, nullptr, 42), DIO_OK);  // and can be set up again
    ASSERT_EQ(eDIOClose(h), DIO_OK);  // releases the set-up state too
    EXPECT_EQ(doubles::liveBlocks(), 0);
    EXPECT_EQ(doubles::badFrees(), 0);
  }
}

TEST_F(ObjectTest, NumRecsReportsTheHeaderCopyCounters) {
  doubles::fileBytes("ds") = testdata::fileFor(3, 1, testdata::fiveRecords());
  MH opened = mhDIOOpen("ds");
  ASSERT_NE(opened, 0u);
  DIO *dio = objectOf(opened);
  // List 3 is the sum of lists 0 and 1, 3 + 1 = 4. The record in list 2 does not count towards it,
  // so the result is not the 5 records of the file.
  EXPECT_EQ(lDIOGetNumRecs(dio, 0), 3);
  EXPECT_EQ(lDIOGetNumRecs(dio, 1), 1);
  EXPECT_EQ(lDIOGetNumRecs(dio, 2), 1);
  EXPECT_EQ(lDIOGetNumRecs(dio, 3), 4);
  for (int32_t k : {-1, 4, 11, INT32_MIN, INT32_MAX}) EXPECT_EQ(lDIOGetNumRecs(dio, k), -1) << k;
  ASSERT_EQ(eDIOClose(opened), DIO_OK);

  // While writing: the records written since creation, a record in lists 0
  // and 1 counted twice in list 3.
  MH written = mhDIONew("new", 1, 1, 0, 1);
  ASSERT_NE(written, 0u);
  uint32_t rec[3] = {0x3, 0, 0};
  ASSERT_EQ(eDIOWriteRec(written, rec, 0, -1), DIO_OK);
  rec[0] = 0x4;
  ASSERT_EQ(eDIOWriteRec(written, rec, 0, -1), DIO_OK);
  dio = objectOf(written);
  EXPECT_EQ(lDIOGetNumRecs(dio, 0), 1);
  EXPECT_EQ(lDIOGetNumRecs(dio, 1), 1);
  EXPECT_EQ(lDIOGetNumRecs(dio, 2), 1);
  // The first record counts 1 + 1 and the second, with bit 2 alone, adds 0. That this equals the
  // number of records written is chance.
  EXPECT_EQ(lDIOGetNumRecs(dio, 3), 2);
  ASSERT_EQ(eDIOClose(written), DIO_OK);
}

}  // namespace
