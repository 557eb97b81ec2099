// Descriptors as the library hands them to the file service: 0 is as good a
// descriptor as any (the first open of a process whose standard input is
// closed gets it), and every open passes 0 as its reserved argument.
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/doubles/fixture.h"
#include "tests/support/dataset.h"

using doubles::Op;
using testdata::objectOf;

namespace {

class DescriptorTest : public DoublesTest {};

TEST_F(DescriptorTest, DescriptorZeroServesEveryFunctionThatTakesAFile) {
  // Writing: header write at creation, appends, a read back and the
  // write-back at close, all on descriptor 0.
  doubles::nextDescriptor(0);
  MH w = mhDIONew("ds", 3, 1, 7, 1);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(objectOf(w)->fd, 0);
  for (const testdata::Rec &r : testdata::fiveRecords()) {
    std::vector<uint32_t> rec = testdata::recordWords(r);
    ASSERT_EQ(eDIOWriteRec(w, rec.data(), 0, -1), DIO_OK);
  }
  uint32_t buf[5] = {};
  ASSERT_EQ(eDIOReadRec(w, buf, 3), DIO_OK);
  EXPECT_EQ(buf[1], 301u);
  ASSERT_EQ(eDIOClose(w), DIO_OK);
  EXPECT_EQ(doubles::openDescriptors(), 0) << "descriptor 0 was not closed";
  const std::vector<uint8_t> written = doubles::fileBytes("ds");
  const auto recs = testdata::fiveRecords();
  EXPECT_EQ(written, testdata::fileWith(testdata::headerFor(3, 1, recs, 7), recs));

  // Continuing reads the header through descriptor 0 and takes it over.
  doubles::nextDescriptor(0);
  MH c = mhDIONew("ds", 3, 1, 7, 0);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(objectOf(c)->hdr.nRecs, 5);
  ASSERT_EQ(eDIOClose(c), DIO_OK);
  EXPECT_EQ(doubles::fileBytes("ds"), written);

  // Reading: header read, set-up in file mode, retrieval and class lookup.
  doubles::nextDescriptor(0);
  MH r = mhDIOOpen("ds");
  ASSERT_NE(r, 0u);
  DIO *d = objectOf(r);
  ASSERT_EQ(d->fd, 0);
  EXPECT_EQ(d->hdr.nRecs, 5);
  ASSERT_EQ(eDIOSetUp(r, 0, nullptr, 1), DIO_OK);
  void *inputs = nullptr;
  float *outputs = nullptr;
  ASSERT_EQ(eDIODataByID(d, 4, &inputs, &outputs), DIO_OK);
  EXPECT_EQ(*static_cast<uint32_t *>(inputs), 401u);
  EXPECT_EQ(nDIOGetClass(d, 1), 1);
  ASSERT_EQ(eDIOReadRec(r, buf, 2), DIO_OK);
  EXPECT_EQ(buf[1], 201u);
  ASSERT_EQ(eDIOClose(r), DIO_OK);
  EXPECT_EQ(doubles::openDescriptors(), 0);

  // The header query.
  doubles::nextDescriptor(0);
  int32_t nRecs = 0;
  ASSERT_EQ(eDIOGetHdr("ds", nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
            DIO_OK);
  EXPECT_EQ(nRecs, 5);

  // The header functions on a descriptor 0 of the caller's.
  doubles::nextDescriptor(0);
  ASSERT_EQ(nXDIOOpen("hdr", XDIO_OPEN_CREATE, 0), 0);
  DIOHdr hdr = testdata::headerFor(3, 1, testdata::fiveRecords(), 9), back{};
  ASSERT_EQ(eDIOWriteHdr(0, &hdr), DIO_OK);
  ASSERT_EQ(eDIOReadHdr(0, &back), DIO_OK);
  EXPECT_EQ(back.tag, 9);
  EXPECT_EQ(back.dataOff, 44);
  nXDIOClose(0);
}

TEST_F(DescriptorTest, EveryOpenPassesZeroAsItsReservedArgument) {
  doubles::fileBytes("in") = testdata::fileFor(3, 1, testdata::fiveRecords());
  eDIOClose(mhDIONew("new", 3, 1, 7, 1));
  eDIOClose(mhDIONew("in", 3, 1, 7, 0));
  eDIOClose(mhDIOOpen("in"));
  eDIOGetHdr("in", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(doubles::countCalls(Op::Open), 4);
  for (const doubles::Call &c : doubles::fileCalls()) {
    if (c.op != Op::Open) continue;
    EXPECT_EQ(c.b, 0) << "mode " << c.a;
  }
}

}  // namespace
