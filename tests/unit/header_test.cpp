// Header I/O: transfers, call order, and the failure table, on the doubles.
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/doubles/fixture.h"
#include "tests/support/bytes.h"

using doubles::Op;
using testbytes::wordBytes;

namespace {

// The file of the two-record example after eDIOClose: nIn 3, nOut 1, tag 7,
// records with flag words 0x1 and 0x3.
std::vector<uint8_t> exampleFile() {
  // The counters follow from the flag words: bit 0 is set in both records, bit 1 in the second
  // alone and bit 2 in neither, giving 2, 1 and 0, and the fourth counter is 2 + 1 = 3. A record
  // is 1 + 3 + 1 = 5 words.
  std::vector<uint8_t> f = wordBytes({0x44493031, 7, 2, 5, 3, 1, 2, 1, 0, 3, 44});
  for (uint32_t w : {0x1u, 10u, 11u, 12u, 0u, 0x3u, 20u, 21u, 22u, 0x3F800000u})
    testbytes::append(f, w);
  return f;
}

// The -9 defaults differ from the values the tests expect back, so a field still at -9 shows that
// eDIOGetHdr did not write it.
struct Reported {
  int32_t tag = -9, magic = -9, nRecs = -9, recWords = -9, nIn = -9, nOut = -9, n0 = -9, n1 = -9,
          n2 = -9;
  int32_t get(const char *path) {
    return eDIOGetHdr(path, &tag, &magic, &nRecs, &recWords, &nIn, &nOut, &n0, &n1, &n2);
  }
};

class HeaderTest : public DoublesTest {};

TEST_F(HeaderTest, GetHdrReportsTheFieldsTagBeforeMagic) {
  doubles::fileBytes("ex") = exampleFile();
  Reported r;
  ASSERT_EQ(r.get("ex"), DIO_OK);
  EXPECT_EQ(r.tag, 7);
  EXPECT_EQ(static_cast<uint32_t>(r.magic), DIO_HDR_MAGIC);
  EXPECT_EQ(r.nRecs, 2);
  EXPECT_EQ(r.recWords, 5);
  EXPECT_EQ(r.nIn, 3);
  EXPECT_EQ(r.nOut, 1);
  EXPECT_EQ(r.n0, 2);
  EXPECT_EQ(r.n1, 1);
  EXPECT_EQ(r.n2, 0);
  // The exact list also fails on a surplus call. The seek to 0 comes before the read, and the seek
  // from the current position afterwards yields dataOff.
  EXPECT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Open, Op::Seek, Op::Read, Op::Seek, Op::Close}));
  const auto &c = doubles::fileCalls();
  EXPECT_EQ(c[0].a, XDIO_OPEN_READ);
  EXPECT_EQ(c[1].a, 0);
  EXPECT_EQ(c[1].b, XDIO_SEEK_SET);
  EXPECT_EQ(c[2].a, 44);
  EXPECT_EQ(c[3].b, XDIO_SEEK_CUR);
}

TEST_F(HeaderTest, ReadHdrTakesTheBytesAsTheyAreAndDataOffFromThePosition) {
  // Not a dataset: a wrong magic and junk at offset 40 are reported unchanged,
  // except dataOff, which is the position after the header.
  std::vector<uint8_t> f = wordBytes({0x12345678, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xDEADBEEF});
  // One byte past the header puts the end of the file at 45, so a dataOff of 44 cannot have come
  // from the file size.
  f.push_back(0xEE);
  doubles::fileBytes("junk") = f;
  int32_t fd = nXDIOOpen("junk", XDIO_OPEN_READ, 0);
  doubles::clearFileCalls();
  DIOHdr hdr;
  ASSERT_EQ(eDIOReadHdr(fd, &hdr), DIO_OK);
  EXPECT_EQ(hdr.magic, 0x12345678u);
  EXPECT_EQ(hdr.nSet[3], 9);
  EXPECT_EQ(hdr.dataOff, 44);
  EXPECT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Seek, Op::Read, Op::Seek}));
  nXDIOClose(fd);

  Reported r;
  // eDIOGetHdr passes a wrong magic on with DIO_OK, so a caller has to compare the magic itself.
  ASSERT_EQ(r.get("junk"), DIO_OK);
  EXPECT_EQ(r.magic, 0x12345678);
  EXPECT_EQ(r.tag, 1);
  EXPECT_EQ(r.n2, 8);
}

TEST_F(HeaderTest, WriteHdrWritesTheRecordUnchangedAndRefreshesDataOff) {
  // dataOff starts at a stale 1234 so that the two sides can be told apart: the bytes go out with
  // 1234, and the caller's copy becomes 44 once the write is done.
  DIOHdr hdr = {DIO_HDR_MAGIC, -5, 0, 4, 2, 1, {0, 0, 0, 0}, 1234};
  int32_t fd = nXDIOOpen("w", XDIO_OPEN_CREATE, 0);
  doubles::clearFileCalls();
  ASSERT_EQ(eDIOWriteHdr(fd, &hdr), DIO_OK);
  EXPECT_EQ(doubles::fileOps(), (std::vector<Op>{Op::Seek, Op::Write, Op::Seek}));
  EXPECT_EQ(hdr.dataOff, 44);
  nXDIOClose(fd);
  EXPECT_EQ(doubles::fileBytes("w"), wordBytes({0x44493031, 0xFFFFFFFB, 0, 4, 2, 1, 0, 0, 0, 0, 1234}));
}

TEST_F(HeaderTest, NegativeDescriptorOrNullRecordIsRefusedWithoutFileCalls) {
  DIOHdr hdr{};
  EXPECT_EQ(eDIOReadHdr(-1, &hdr), DIO_ERR_ARG);
  EXPECT_EQ(eDIOWriteHdr(-7, &hdr), DIO_ERR_ARG);
  // Descriptor 3 was not opened here; the null record has to be caught before any file call.
  EXPECT_EQ(eDIOReadHdr(3, nullptr), DIO_ERR_ARG);
  EXPECT_EQ(eDIOWriteHdr(3, nullptr), DIO_ERR_ARG);
  EXPECT_TRUE(doubles::fileCalls().empty());
}

TEST_F(HeaderTest, ShortTransfersFailAndLeaveDataOffAlone) {
  for (size_t size : {0u, 1u, 40u}) {  // short of dataOff, so it stays as it was
    doubles::fileBytes("short") = std::vector<uint8_t>(size, 0x31);
    int32_t fd = nXDIOOpen("short", XDIO_OPEN_UPDATE, 0);
    DIOHdr hdr{};
    hdr.dataOff = 99;
    EXPECT_EQ(eDIOReadHdr(fd, &hdr), DIO_ERR_READ) << size;
    EXPECT_EQ(hdr.dataOff, 99);
    // 43 is one byte short of the header. The count of 1 runs from this call, since later passes
    // of the loop have writes behind them.
    doubles::failNth(Op::Write, 1, 43);
    EXPECT_EQ(eDIOWriteHdr(fd, &hdr), DIO_ERR_WRITE);
    EXPECT_EQ(hdr.dataOff, 99);
    nXDIOClose(fd);
  }
}

TEST_F(HeaderTest, GetHdrFailuresWriteNoOutputAndCloseTheDescriptor) {
  Reported r;
  EXPECT_EQ(r.get("missing"), DIO_ERR_OPEN);
  EXPECT_EQ(r.tag, -9);
  EXPECT_EQ(doubles::countCalls(Op::Close), 0);

  // Zero bytes would show up as 0 in the outputs if a partial header were copied out, so the -9
  // checks catch that.
  doubles::fileBytes("short") = std::vector<uint8_t>(43, 0);
  EXPECT_EQ(r.get("short"), DIO_ERR_READ);
  EXPECT_EQ(r.tag, -9);
  EXPECT_EQ(r.n2, -9);
  EXPECT_EQ(doubles::countCalls(Op::Close), 1);
}

TEST_F(HeaderTest, GetHdrWithNoAddressesOnlyTestsTheFile) {
  doubles::fileBytes("ok") = exampleFile();
  doubles::fileBytes("short") = std::vector<uint8_t>(10, 0);
  auto probe = [](const char *p) {
    return eDIOGetHdr(p, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
  };
  EXPECT_EQ(probe("ok"), DIO_OK);
  EXPECT_EQ(probe("short"), DIO_ERR_READ);
  EXPECT_EQ(probe("none"), DIO_ERR_OPEN);
  EXPECT_EQ(probe(nullptr), DIO_ERR_OPEN);
}

}  // namespace
