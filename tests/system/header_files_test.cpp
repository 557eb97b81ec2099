// Header functions of the shipped library on real files.
#include <gtest/gtest.h>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

namespace {

// Checks the 44-byte header from three sides: a file built by hand is read through the library,
// short and missing files are refused, and a header the library wrote is read back and compared
// byte for byte. Each test works in a temporary directory of its own.
TEST(HeaderFilesTest, HandWrittenDatasetReportsItsHeader) {
  TempDir tmp;
  const std::string p = tmp.path("example.dio");
  // The counts 2, 1, 0, 3 fit the two records below: flag 0x1 is in list 0, flag 0x3 in lists 0
  // and 1, and the fourth count is their sum.
  std::vector<uint8_t> f = testbytes::wordBytes({0x44493031, 7, 2, 5, 3, 1, 2, 1, 0, 3, 44});
  for (uint32_t w : {0x1u, 1u, 2u, 3u, 0u, 0x3u, 4u, 5u, 6u, testbytes::bits(1.0f)})
    testbytes::append(f, w);
  TempDir::write(p, f);
  // 11 header words and 2 records of 5 words: 44 + 40 bytes. The next two checks pin the
  // little-endian order, low byte of the first word first.
  ASSERT_EQ(f.size(), 84u);
  ASSERT_EQ(f[0], 0x31);
  ASSERT_EQ(f[3], 0x44);

  int32_t tag, magic, nRecs, recWords, nIn, nOut, n0, n1, n2;
  ASSERT_EQ(eDIOGetHdr(p.c_str(), &tag, &magic, &nRecs, &recWords, &nIn, &nOut, &n0, &n1, &n2),
            DIO_OK);
  EXPECT_EQ(tag, 7);
  EXPECT_EQ(static_cast<uint32_t>(magic), DIO_HDR_MAGIC);
  EXPECT_EQ(nRecs, 2);
  EXPECT_EQ(recWords, 5);
  EXPECT_EQ(nIn, 3);
  EXPECT_EQ(nOut, 1);
  EXPECT_EQ(n0, 2);
  EXPECT_EQ(n1, 1);
  EXPECT_EQ(n2, 0);

  // eDIOGetHdr hands out neither the fourth count nor the data offset, so the whole struct is read
  // here.
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_READ, 0);
  DIOHdr hdr;
  ASSERT_EQ(eDIOReadHdr(fd, &hdr), DIO_OK);
  EXPECT_EQ(hdr.dataOff, 44);
  EXPECT_EQ(hdr.nSet[3], 3);
  nXDIOClose(fd);
}

TEST(HeaderFilesTest, ShortAndMissingFiles) {
  TempDir tmp;
  const std::string shortFile = tmp.path("short");
  // One byte short of a full header.
  TempDir::write(shortFile, std::vector<uint8_t>(43, 0x31));
  // A value no call here would deliver, to show that a failed call leaves the output alone.
  int32_t tag = -9;
  EXPECT_EQ(eDIOGetHdr(shortFile.c_str(), &tag, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr),
            DIO_ERR_READ);
  EXPECT_EQ(tag, -9);
  EXPECT_EQ(eDIOGetHdr(tmp.path("missing").c_str(), &tag, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr),
            DIO_ERR_OPEN);
  EXPECT_EQ(tag, -9);
}

TEST(HeaderFilesTest, WrittenHeaderReadsBack) {
  TempDir tmp;
  const std::string p = tmp.path("w");
  int32_t fd = nXDIOOpen(p.c_str(), XDIO_OPEN_CREATE, 0);
  // dataOff goes in as 0, and the write is expected to fill in 44, in the struct as well as in the
  // file.
  DIOHdr out = {DIO_HDR_MAGIC, 11, 0, 3, 1, 1, {0, 0, 0, 0}, 0};
  ASSERT_EQ(eDIOWriteHdr(fd, &out), DIO_OK);
  EXPECT_EQ(out.dataOff, 44);
  DIOHdr in;
  ASSERT_EQ(eDIOReadHdr(fd, &in), DIO_OK);
  EXPECT_EQ(in.tag, 11);
  EXPECT_EQ(in.recWords, 3);
  nXDIOClose(fd);
  EXPECT_EQ(TempDir::read(p), testbytes::wordBytes({0x44493031, 11, 0, 3, 1, 1, 0, 0, 0, 0, 0}));
}

}  // namespace
