// The bulk shard writer on real files: the same bytes as the core's record
// writer, its counts and whole-file CRC-32C, what is left when it fails or
// is abandoned, and manifests written from its CRCs.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "tests/support/temp_dir.h"

#include "tests/set/set_fixture.h"

namespace {

using settest::flagOf;
using settest::kIn;
using settest::kOut;
using settest::recordOf;

// Records first .. first + n - 1 as arrays: flag words, inputs, outputs.
struct Arrays {
  std::vector<uint32_t> flags, inputs;
  std::vector<float> outputs;
  Arrays(int64_t first, int64_t n) {
    for (int64_t g = first; g < first + n; ++g) {
      std::vector<uint32_t> r = recordOf(g);
      flags.push_back(r[0] | 0x88u);  // bits no writer stores
      inputs.insert(inputs.end(), r.begin() + 1, r.begin() + 1 + kIn);
      for (int k = 0; k < kOut; ++k) outputs.push_back(testbytes::asFloat(r[1 + kIn + k]));
    }
  }
};

// CRC-32C bit by bit, as its definition gives it (reflected 0x82F63B78).
uint32_t crcOf(const std::vector<uint8_t> &bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return ~c;
}

int32_t putAll(DIOShardWriter *w, const Arrays &a, int64_t from, int64_t n) {
  return eDIOSetShardPut(w, n, a.flags.data() + from, 4, a.inputs.data() + from * kIn, 4 * kIn,
                         a.outputs.data() + from * kOut, 4 * kOut);
}

std::vector<uint8_t> coreWritten(const std::string &path, int64_t n, int32_t tag) {
  MH h = mhDIONew(path.c_str(), kIn, kOut, tag, 1);
  EXPECT_NE(h, 0u);
  for (int64_t g = 0; g < n; ++g) {
    std::vector<uint32_t> rec = recordOf(g);
    rec[0] |= 0x88u;
    EXPECT_EQ(eDIOWriteRec(h, rec.data(), 0, -1), DIO_OK);
  }
  EXPECT_EQ(eDIOClose(h), DIO_OK);
  return TempDir::read(path);
}

TEST(ShardWriterTest, WritesWhatTheCoreWritesWithItsCountsAndCrc) {
  TempDir tmp;
  // Across several buffers (a record is 24 bytes; 1 MiB holds 43,690), in
  // calls of uneven sizes.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{100000}}) {
    SCOPED_TRACE(n);
    const Arrays a(0, n);
    DIOShardWriter *w = nullptr;
    char err[256];
    ASSERT_EQ(eDIOSetShardBegin(tmp.path("bulk.dio").c_str(), kIn, kOut, 7, DIOSET_SHARD_CRC, &w, err, sizeof err), DIO_OK) << err;
    std::mt19937 rng(1);
    for (int64_t at = 0; at < n;) {
      const int64_t k = std::min<int64_t>(n - at, 1 + rng() % 30000);
      ASSERT_EQ(putAll(w, a, at, k), DIO_OK);
      at += k;
    }
    DIOHdr counted;
    ASSERT_EQ(eDIOSetShardCounts(w, &counted), DIO_OK);
    uint32_t crc = 0;
    int64_t bytes = 0;
    ASSERT_EQ(eDIOSetShardEnd(w, DIOSET_SYNC, &crc, &bytes, err, sizeof err), DIO_OK) << err;
    const std::vector<uint8_t> mine = TempDir::read(tmp.path("bulk.dio"));
    EXPECT_EQ(mine, coreWritten(tmp.path("core.dio"), n, 7)) << "byte for byte";
    EXPECT_EQ(bytes, static_cast<int64_t>(mine.size()));
    EXPECT_EQ(crc, crcOf(mine));
    DIOHdr onDisk;
    std::memcpy(&onDisk, mine.data(), sizeof onDisk);
    EXPECT_EQ(onDisk.nRecs, n);
    EXPECT_EQ(std::memcmp(&onDisk.nSet, &counted.nSet, sizeof onDisk.nSet), 0);
  }
}

TEST(ShardWriterTest, OneFlagWordForEveryRecordAndTheSizeLimit) {
  TempDir tmp;
  const Arrays a(0, 10);
  const uint32_t flag = DIO_REC_SET1 | DIO_REC_SET2;
  DIOShardWriter *w = nullptr;
  ASSERT_EQ(eDIOSetShardBegin(tmp.path("s.dio").c_str(), kIn, kOut, 0, 0, &w, nullptr, 0), DIO_OK);
  ASSERT_EQ(eDIOSetShardPut(w, 10, &flag, 0, a.inputs.data(), 4 * kIn, a.outputs.data(), 4 * kOut), DIO_OK);
  // A call that would pass 2^31 - 1 bytes is refused whole, and so is every later one.
  EXPECT_EQ(eDIOSetShardPut(w, int64_t{1} << 28, &flag, 0, a.inputs.data(), 0, a.outputs.data(), 0),
            DIO_ERR_WRITE);
  EXPECT_EQ(eDIOSetShardPut(w, 1, &flag, 0, a.inputs.data(), 0, a.outputs.data(), 0), DIO_ERR_WRITE);
  char err[256];
  EXPECT_EQ(eDIOSetShardEnd(w, 0, nullptr, nullptr, err, sizeof err), DIO_ERR_WRITE);
  EXPECT_NE(std::string(err).find("2^31 - 1 bytes"), std::string::npos) << err;
  // The file kept its first header: nothing counted, as a writer that died leaves it.
  DIOHdr h;
  const std::vector<uint8_t> bytes = TempDir::read(tmp.path("s.dio"));
  ASSERT_GE(bytes.size(), sizeof h);
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(h.nRecs, 0);
  EXPECT_EQ(h.dataOff, 0);
}

TEST(ShardWriterTest, AnAbandonedWriterLeavesItsWrittenRecordsUnderTheFirstHeader) {
  TempDir tmp;
  const int64_t n = 120000;  // more than two buffers
  const Arrays a(0, n);
  DIOShardWriter *w = nullptr;
  ASSERT_EQ(eDIOSetShardBegin(tmp.path("a.dio").c_str(), kIn, kOut, 0, 0, &w, nullptr, 0), DIO_OK);
  ASSERT_EQ(putAll(w, a, 0, n), DIO_OK);
  vDIOSetShardAbort(w);
  const std::vector<uint8_t> bytes = TempDir::read(tmp.path("a.dio"));
  const size_t rec = 4 * (1 + kIn + kOut);
  EXPECT_EQ((bytes.size() - 44) % rec, 0u) << "whole records only";
  EXPECT_GT(bytes.size(), 44 + rec * 80000);
  EXPECT_LT(bytes.size(), 44 + rec * n) << "what was gathered is lost";
  DIOHdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(h.nRecs, 0);
}

TEST(ShardWriterTest, ArgumentsAndAFileThatCannotBeMade) {
  TempDir tmp;
  DIOShardWriter *w = reinterpret_cast<DIOShardWriter *>(1);
  char err[256];
  EXPECT_EQ(eDIOSetShardBegin(nullptr, 1, 1, 0, 0, &w, err, sizeof err), DIO_ERR_ARG);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(eDIOSetShardBegin(tmp.path("x.dio").c_str(), -1, 1, 0, 0, &w, err, sizeof err), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetShardBegin(tmp.path("x.dio").c_str(), 1, 1, 0, 2, &w, err, sizeof err), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetShardBegin(tmp.path("no/such/x.dio").c_str(), 1, 1, 0, 0, &w, err, sizeof err), DIO_ERR_OPEN);
  EXPECT_NE(std::string(err).find("No such file"), std::string::npos) << "the system's reason: " << err;
  EXPECT_EQ(eDIOSetShardPut(nullptr, 1, nullptr, 0, nullptr, 0, nullptr, 0), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetShardEnd(nullptr, 0, nullptr, nullptr, nullptr, 0), DIO_ERR_ARG);
  vDIOSetShardAbort(nullptr);
}

TEST(ShardWriterTest, AManifestFromTheWritersCrcsIsTheOneThatReadsTheShards) {
  TempDir tmp;
  const std::string dir = tmp.path("w.dioset");
  std::filesystem::create_directories(dir);
  std::vector<std::string> names;
  std::vector<uint32_t> crcs;
  int64_t first = 0;
  for (int64_t n : {5000, 0, 70000}) {
    names.push_back(settest::shardName(names.size()));
    const Arrays a(first, n);
    DIOShardWriter *w = nullptr;
    ASSERT_EQ(eDIOSetShardBegin((dir + "/" + names.back()).c_str(), kIn, kOut, 0, DIOSET_SHARD_CRC, &w, nullptr, 0), DIO_OK);
    ASSERT_EQ(putAll(w, a, 0, n), DIO_OK);
    uint32_t crc = 0;
    ASSERT_EQ(eDIOSetShardEnd(w, 0, &crc, nullptr, nullptr, 0), DIO_OK);
    crcs.push_back(crc);
    first += n;
  }
  std::vector<const char *> cnames;
  for (const std::string &s : names) cnames.push_back(s.c_str());
  char err[256];
  ASSERT_EQ(eDIOSetWriteManifest(dir.c_str(), cnames.data(), 3, err, sizeof err), DIO_OK) << err;
  const std::string read = settest::readText(dir + "/manifest.json");
  ASSERT_EQ(eDIOSetWriteManifestWith(dir.c_str(), cnames.data(), 3, crcs.data(), DIOSET_SYNC, err, sizeof err),
            DIO_OK)
      << err;
  EXPECT_EQ(settest::readText(dir + "/manifest.json"), read);
  EXPECT_EQ(eDIOSetWriteManifestWith(dir.c_str(), cnames.data(), 3, nullptr, 4, err, sizeof err), DIO_ERR_ARG);
  DIOSet *set = nullptr;
  ASSERT_EQ(eDIOSetOpen(dir.c_str(), &set, err, sizeof err), DIO_OK) << err;
  int32_t verified = 0;
  EXPECT_EQ(eDIOSetVerify(set, -1, &verified), DIO_OK);
  EXPECT_EQ(verified, 3);
  eDIOSetClose(set);
}

}  // namespace
