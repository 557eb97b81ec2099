// Every failable service call of a set's open and set-up failing in turn,
// and every read coming up short, on the host doubles: the set library's
// sources built in, over three shards written by the core.  Whatever fails,
// the call reports it with a message naming the shard or the manifest,
// leaves the set not set up, and nothing the set took (descriptors, blocks,
// handles) outlives it; when nothing reaches the set (a failed close, say)
// the set serves every record right.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "dtio_set/set_internal.h"
#include "tests/doubles/host_doubles.h"

namespace {

using doubles::Op;

constexpr int32_t kIn = 2, kOut = 2;
const int32_t kRecs[3] = {4, 0, 5};  // the middle shard is empty: served by position
const char *const kNames[3] = {"part-0.dio", "part-1.dio", "part-2.dio"};

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Global record g: list 0, every third in list 1, every fourth also in list
// 2; inputs g and g + 0.5; outputs the one-hot code of g % 2.
std::vector<uint32_t> recordOf(int32_t g) {
  const uint32_t flag = (g % 3 == 2 ? DIO_REC_SET1 : DIO_REC_SET0) | (g % 4 == 0 ? DIO_REC_SET2 : 0u);
  return {flag, bitsOf(static_cast<float>(g)), bitsOf(static_cast<float>(g) + 0.5f), bitsOf(g % 2 ? 0.f : 1.f),
          bitsOf(g % 2 ? 1.f : 0.f)};
}

std::string crcText(const std::vector<uint8_t> &bytes) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(dtio_set::crc32(bytes.data(), 44)));
  return buf;
}

// The shards through the core's writer, and their manifest, in the doubles'
// files under "s/".  With checked, the manifest has the whole files'
// CRC-32C and shard 0 a tail of 3 bytes after its records (which the CRC
// covers).
void writeSet(bool checked = false) {
  std::string shards;
  int32_t g = 0, total[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    const std::string path = std::string("s/") + kNames[k];
    MH h = mhDIONew(path.c_str(), kIn, kOut, 0, 1);
    ASSERT_NE(h, 0u);
    int32_t lists[3] = {0, 0, 0};
    for (int32_t r = 0; r < kRecs[k]; ++r, ++g) {
      std::vector<uint32_t> rec = recordOf(g);
      for (int l = 0; l < 3; ++l) lists[l] += (rec[0] >> l) & 1u;
      ASSERT_EQ(eDIOWriteRec(h, rec.data(), 0, -1), DIO_OK);
    }
    ASSERT_EQ(eDIOClose(h), DIO_OK);
    std::vector<uint8_t> &bytes = doubles::fileBytes(path);
    if (checked && k == 0) bytes.insert(bytes.end(), {7, 8, 9});
    char whole[48] = "";
    if (checked)
      std::snprintf(whole, sizeof whole, ", \"file_crc32c\": \"0x%08x\"",
                    static_cast<unsigned>(dtio_set::crc32c(0, bytes.data(), bytes.size())));
    for (int l = 0; l < 3; ++l) total[l] += lists[l];
    shards += std::string(k ? ",\n" : "") + "{\"path\": \"" + kNames[k] + "\", \"records\": " +
              std::to_string(kRecs[k]) + ", \"lists\": [" + std::to_string(lists[0]) + ", " +
              std::to_string(lists[1]) + ", " + std::to_string(lists[2]) + "], \"bytes\": " +
              std::to_string(bytes.size()) + ", \"header_crc32\": \"" + crcText(bytes) + "\"" + whole + "}";
  }
  const std::string text = "{\"format\": \"qorv-dtio-set\", \"version\": 1, \"n_in\": 2, \"n_out\": 2, \"records\": " +
                           std::to_string(g) + ", \"lists\": [" + std::to_string(total[0]) + ", " +
                           std::to_string(total[1]) + ", " + std::to_string(total[2]) + "], \"shards\": [" +
                           shards + "]}";
  doubles::fileBytes("s/manifest.json").assign(text.begin(), text.end());
}

struct Trial {
  int32_t mode;
  uint64_t budget;
  const char *name;
};

// A set-up that went through: every record and the epoch order right.
void expectServed(DIOSet *set, const Trial &t, const std::string &fault) {
  const int64_t n = lDIOSetNumRecs(set, -1);
  for (int64_t id = 0; id < n; ++id) {
    void *in = nullptr;
    float *out = nullptr;
    ASSERT_EQ(eDIOSetDataByID(set, id, &in, &out), DIO_OK) << t.name << ", " << fault << ", record " << id;
    const std::vector<uint32_t> want = recordOf(static_cast<int32_t>(id));
    EXPECT_EQ(std::memcmp(in, &want[1], 8), 0) << t.name << ", " << fault;
    EXPECT_EQ(std::memcmp(out, &want[3], 8), 0) << t.name << ", " << fault;
    EXPECT_EQ(nDIOSetGetClass(set, id), static_cast<int32_t>(id % 2)) << t.name << ", " << fault;
  }
  std::vector<int64_t> order(static_cast<size_t>(lDIOSetNumRecs(set, 0)));
  EXPECT_EQ(eDIOSetEpochOrder(set, 0, 3, 1, 1, order.data()), DIO_OK) << t.name << ", " << fault;
}

// What a fault (injected by inject before the open) did to one trial of
// open and set-up: returns whether the trial failed, or sets *beyond when
// the fault was never hit (the nth call lies past the set-up).
bool trial(const Trial &t, const std::string &fault, void (*inject)(int), int nth, bool *beyond,
           const std::vector<int32_t> &codes) {
  doubles::reset();
  writeSet();
  if (::testing::Test::HasFatalFailure()) return false;
  inject(nth);
  DIOSet *set = nullptr;
  char err[256] = "unset";
  bool failed = true;
  int32_t rc = eDIOSetOpen("s", &set, err, sizeof err);
  std::string why = err;
  if (rc == DIO_OK) {
    rc = eDIOSetSetUp(set, t.mode, nullptr, t.budget);
    why = vpDIOSetError(set);
    *beyond = doubles::faultsHit() == 0;
    if (rc == DIO_OK) {
      failed = false;
      // A fault still pending would meet the checks' reads instead.
      if (!*beyond) expectServed(set, t, fault);
    } else {
      void *in = &err;
      float *out = nullptr;
      EXPECT_NE(why.find("part-"), std::string::npos) << t.name << ", " << fault << ": " << why;
      EXPECT_EQ(eDIOSetDataByID(set, 0, &in, &out), DIO_ERR_NODATA) << t.name << ", " << fault;
      EXPECT_EQ(in, nullptr) << t.name << ", " << fault;
      EXPECT_EQ(nDIOSetShardInMemory(set, 0), -1) << t.name << ", " << fault;
    }
    EXPECT_EQ(eDIOSetClose(set), DIO_OK);
  } else {
    *beyond = false;
    EXPECT_EQ(set, nullptr);
    EXPECT_TRUE(why.find("part-") != std::string::npos || why.find("manifest") != std::string::npos)
        << t.name << ", " << fault << ": " << why;
  }
  if (failed) {
    bool known = false;
    for (int32_t c : codes) known = known || c == rc;
    EXPECT_TRUE(known) << t.name << ", " << fault << ": code " << rc << ": " << why;
  }
  EXPECT_EQ(doubles::openDescriptors(), 0) << t.name << ", " << fault;
  EXPECT_EQ(doubles::liveBlocks(), 0) << t.name << ", " << fault;
  return failed;
}

struct Sweep {
  const char *what;
  void (*inject)(int nth);
  std::vector<int32_t> codes;  // what a failure may report
  bool mustFail;               // some trial fails
};

// The nth call from 1 on, until the nth call lies past the set-up.
int sweep(const Trial &t, const Sweep &w) {
  int failures = 0;
  for (int nth = 1; nth < 100000; ++nth) {
    bool beyond = false;
    failures += trial(t, std::string(w.what) + " #" + std::to_string(nth), w.inject, nth, &beyond, w.codes);
    if (beyond || ::testing::Test::HasFatalFailure()) return failures;
  }
  ADD_FAILURE() << "the sweep does not end";
  return failures;
}

const Trial kTrials[] = {{DIOSET_FILE, 0, "file"},
                         {DIOSET_MEMORY, 0, "memory"},
                         {DIOSET_PACKED, 0, "packed"},
                         {DIOSET_MEMORY, 200, "memory, budget for the first shard only"}};

// A shard's open that fails for want of memory is a failed open to the set
// (the core's open gives no code).
const Sweep kSweeps[] = {
    {"open fails", [](int n) { doubles::failNth(Op::Open, n); }, {DIO_ERR_OPEN}, true},
    {"read fails", [](int n) { doubles::failNth(Op::Read, n); }, {DIO_ERR_READ, DIO_ERR_OPEN}, true},
    {"read comes up short", [](int n) { doubles::shortNth(Op::Read, n); }, {DIO_ERR_READ, DIO_ERR_OPEN}, true},
    {"seek fails", [](int n) { doubles::failNth(Op::Seek, n); }, {DIO_ERR_READ, DIO_ERR_OPEN}, true},
    {"close fails", [](int n) { doubles::failNth(Op::Close, n); }, {}, false},
    {"allocation fails", [](int n) { doubles::failAllocNth(n); }, {DIO_ERR_NOMEM, DIO_ERR_OPEN}, true},
    {"handle registration fails", [](int n) { doubles::failHandleNth(n); }, {DIO_ERR_NOMEM, DIO_ERR_OPEN}, true},
};

TEST(SetFaultSweep, EveryFailedCallOfOpenAndSetUpIsReportedAndReleased) {
  for (const Trial &t : kTrials)
    for (const Sweep &w : kSweeps) {
      const int failures = sweep(t, w);
      if (w.mustFail) EXPECT_GT(failures, 0) << t.name << ", " << w.what;
      else EXPECT_EQ(failures, 0) << t.name << ", " << w.what << ": a reader's failed close loses nothing";
    }
}

TEST(SetFaultSweep, WithoutFaultsEveryRecordIsServed) {
  for (const Trial &t : kTrials) {
    doubles::reset();
    writeSet();
    DIOSet *set = nullptr;
    ASSERT_EQ(eDIOSetOpen("s", &set, nullptr, 0), DIO_OK);
    ASSERT_EQ(eDIOSetSetUp(set, t.mode, nullptr, t.budget), DIO_OK) << vpDIOSetError(set);
    expectServed(set, t, "no fault");
    EXPECT_EQ(nDIOSetShardInMemory(set, 0), t.mode == DIOSET_FILE ? 0 : 1);
    eDIOSetClose(set);
    EXPECT_EQ(doubles::openDescriptors(), 0);
    EXPECT_EQ(doubles::liveBlocks(), 0);
  }
}

// Set-up reads each record once, in every mode and with DIOSET_VERIFY: the
// merge reads none back and the CRC-32C goes along with set-up's reads (only
// a tail after the records is read for it, once); headers are read at open
// and by set-up's checks.
TEST(SetFaultSweep, SetUpReadsEachRecordOnce) {
  constexpr int64_t kRecBytes = 4 * (1 + kIn + kOut);
  for (bool checked : {false, true})
    for (const Trial &t : kTrials)
      for (int32_t verify : {0, DIOSET_VERIFY}) {
        SCOPED_TRACE(std::string(t.name) + (verify ? ", verify" : "") + (checked ? ", with CRCs" : ""));
        doubles::reset();
        writeSet(checked);
        DIOSet *set = nullptr;
        ASSERT_EQ(eDIOSetOpen("s", &set, nullptr, 0), DIO_OK);
        ASSERT_EQ(eDIOSetSetUp(set, t.mode | verify, nullptr, t.budget), DIO_OK) << vpDIOSetError(set);
        for (int k = 0; k < 3; ++k) {
          const std::string path = std::string("s/") + kNames[k];
          const std::vector<uint32_t> times = doubles::timesRead(path);
          const size_t end = static_cast<size_t>(44 + kRecs[k] * kRecBytes), size = doubles::fileBytes(path).size();
          ASSERT_EQ(times.size(), checked && (verify || nDIOSetShardInMemory(set, k) == 1) ? size : end) << path;
          for (size_t i = 44; i < times.size(); ++i) EXPECT_EQ(times[i], 1u) << path << ", byte " << i;
        }
        expectServed(set, t, "after counting");
        eDIOSetClose(set);
      }
}

// eDIOSetGather in file mode: one read of the file service for each shard
// with records in the batch, none in memory; a failed or short read fails
// the call at the record it did not deliver, the shard and record named.
TEST(SetGatherOnDoubles, OneReadPerFileShardAndFailuresNameTheRecord) {
  const int64_t ids[6] = {8, 0, 3, 5, 1, 6};  // shards 2, 0, 0, 2, 0, 2
  std::vector<uint32_t> in(6 * kIn);
  std::vector<float> out(6 * kOut);
  for (int32_t mode : {DIOSET_FILE, DIOSET_MEMORY}) {
    doubles::reset();
    writeSet();
    DIOSet *set = nullptr;
    ASSERT_EQ(eDIOSetOpen("s", &set, nullptr, 0), DIO_OK);
    ASSERT_EQ(eDIOSetSetUp(set, mode, nullptr, 0), DIO_OK) << vpDIOSetError(set);
    doubles::clearFileCalls();
    int64_t failed = 0;
    ASSERT_EQ(eDIOSetGather(set, ids, 6, in.data(), out.data(), &failed), DIO_OK) << vpDIOSetError(set);
    EXPECT_EQ(doubles::countCalls(Op::Read), mode == DIOSET_FILE ? 2 : 0) << "mode " << mode;
    EXPECT_EQ(doubles::countCalls(Op::Seek), 0) << "the shards' positions stay";
    for (size_t i = 0; i < 6; ++i) {
      const std::vector<uint32_t> want = recordOf(static_cast<int32_t>(ids[i]));
      EXPECT_EQ(std::memcmp(&in[i * kIn], &want[1], 4 * kIn), 0) << "mode " << mode << ", record " << ids[i];
      EXPECT_EQ(std::memcmp(&out[i * kOut], &want[3], 4 * kOut), 0) << "mode " << mode << ", record " << ids[i];
    }
    if (mode == DIOSET_FILE) {
      // Shard 0's batch (IDs 0, 3, 1) is read first.
      doubles::failNth(Op::Read, 1);
      EXPECT_EQ(eDIOSetGather(set, ids, 6, in.data(), out.data(), &failed), DIO_ERR_READ);
      EXPECT_EQ(failed, 1);
      EXPECT_NE(std::string(vpDIOSetError(set)).find("part-0.dio: record 0"), std::string::npos)
          << vpDIOSetError(set);
      // Shard 2's (IDs 8, 5, 6, its records 4, 1, 2) comes up short after one record.
      doubles::failNth(Op::Read, 2, 1);
      EXPECT_EQ(eDIOSetGather(set, ids, 6, in.data(), out.data(), &failed), DIO_ERR_READ);
      EXPECT_EQ(failed, 3);
      EXPECT_NE(std::string(vpDIOSetError(set)).find("part-2.dio: record 1"), std::string::npos)
          << vpDIOSetError(set);
    }
    eDIOSetClose(set);
    EXPECT_EQ(doubles::openDescriptors(), 0);
    EXPECT_EQ(doubles::liveBlocks(), 0);
  }
}

int64_t bytesRead() {
  int64_t n = 0;
  for (const doubles::Call &c : doubles::fileCalls())
    if (c.op == Op::Read && c.result > 0) n += c.result;
  return n;
}

// Records read in order with DIOSET_VERIFY: every shard's bytes read once
// (the header and tail for the CRC, the records as delivered), a changed
// byte anywhere in a shard (records or tail) failing the call that reads
// its last record, a read out of order checking the shard whole at once.
TEST(VerifiedReads, InOrderEachShardIsReadOnceAndCheckedAsItGoes) {
  constexpr int64_t kWords = 1 + kIn + kOut, kTotal = 9;
  auto readAll = [&](DIOSet *set, int32_t flags, int64_t *failedAt) {
    std::vector<uint32_t> got(kTotal * kWords);
    *failedAt = -1;
    for (int64_t id = 0; id < kTotal; id += 2) {
      const int64_t n = std::min<int64_t>(2, kTotal - id);
      const int32_t rc = eDIOSetReadRecsWith(set, id, n, got.data() + id * kWords, flags);
      if (rc != DIO_OK) {
        EXPECT_EQ(rc, DIO_ERR_READ);
        *failedAt = id;
        return got;
      }
    }
    return got;
  };
  doubles::reset();
  writeSet(true);
  const int64_t sizes = static_cast<int64_t>(doubles::fileBytes("s/part-0.dio").size() +
                                             doubles::fileBytes("s/part-2.dio").size());
  {
    DIOSet *set = nullptr;
    ASSERT_EQ(eDIOSetOpen("s", &set, nullptr, 0), DIO_OK) << vpDIOSetError(set);
    doubles::clearFileCalls();
    int64_t failedAt = 0;
    const std::vector<uint32_t> got = readAll(set, DIOSET_VERIFY, &failedAt);
    EXPECT_EQ(failedAt, -1) << vpDIOSetError(set);
    for (int32_t g = 0; g < kTotal; ++g)
      EXPECT_EQ(std::vector<uint32_t>(got.begin() + g * kWords, got.begin() + (g + 1) * kWords), recordOf(g)) << g;
    EXPECT_EQ(bytesRead(), sizes);  // the empty shard has no records to read
    // Checked once: a second pass reads the records only.
    doubles::clearFileCalls();
    readAll(set, DIOSET_VERIFY, &failedAt);
    EXPECT_EQ(failedAt, -1);
    EXPECT_EQ(bytesRead(), kTotal * kWords * 4);
    EXPECT_EQ(eDIOSetReadRecsWith(set, 0, 1, std::vector<uint32_t>(kWords).data(), 2), DIO_ERR_ARG);
    eDIOSetClose(set);
  }
  // A byte of shard 0's tail, then of shard 2's last record, changed in
  // place after the manifest was written.
  struct Case {
    const char *file;
    size_t from_end;
    int64_t failsAt;  // the call reading the shard's last record
  };
  for (const Case &c : {Case{"s/part-0.dio", 1, 2}, Case{"s/part-2.dio", 3, 8}}) {
    std::vector<uint8_t> &bytes = doubles::fileBytes(c.file);
    bytes[bytes.size() - c.from_end] ^= 0x40;
    DIOSet *set = nullptr;
    ASSERT_EQ(eDIOSetOpen("s", &set, nullptr, 0), DIO_OK) << vpDIOSetError(set);
    int64_t failedAt = 0;
    readAll(set, 0, &failedAt);
    EXPECT_EQ(failedAt, -1) << "unchecked reads do not look";
    readAll(set, DIOSET_VERIFY, &failedAt);
    EXPECT_EQ(failedAt, c.failsAt) << c.file;
    EXPECT_NE(std::string(vpDIOSetError(set)).find(std::string(c.file + 2) + ": its bytes' CRC-32C"),
              std::string::npos)
        << vpDIOSetError(set);
    eDIOSetClose(set);
    // Out of order: the shard is read whole before a record is delivered.
    ASSERT_EQ(eDIOSetOpen("s", &set, nullptr, 0), DIO_OK) << vpDIOSetError(set);
    std::vector<uint32_t> one(kWords);
    EXPECT_EQ(eDIOSetReadRecsWith(set, c.failsAt + 1 == kTotal ? 5 : 1, 1, one.data(), DIOSET_VERIFY), DIO_ERR_READ);
    eDIOSetClose(set);
    bytes[bytes.size() - c.from_end] ^= 0x40;
  }
  EXPECT_EQ(doubles::openDescriptors(), 0);
  EXPECT_EQ(doubles::liveBlocks(), 0);
}

// CRCs of two pieces combine into the CRC of the pieces in turn (the shard
// writer's whole-file CRC: the final header's, then the records').
TEST(Crc32cTest, CrcsCombine) {
  std::vector<uint8_t> bytes(1 << 16);
  uint32_t x = 12345;
  for (auto &b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{44}, size_t{4095}, bytes.size()}) {
    const uint32_t a = dtio_set::crc32c(0, bytes.data(), cut);
    const uint32_t b = dtio_set::crc32c(0, bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(dtio_set::crc32cCombine(a, b, static_cast<int64_t>(bytes.size() - cut)),
              dtio_set::crc32c(0, bytes.data(), bytes.size()))
        << cut;
  }
}

// The whole-file checksum of manifests: CRC-32C's check value, and the
// processor's instruction (where there is one) against the tables at every
// length and alignment around the 8-byte steps, whole and in pieces.
TEST(ShardChecksum, IsCrc32cByTheInstructionAndByTheTables) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(dtio_set::crc32c(0, check, 9), 0xE3069283u);
  EXPECT_EQ(dtio_set::crc32cBySoftware(0, check, 9), 0xE3069283u);
  EXPECT_EQ(dtio_set::crc32c(0, check, 0), 0u);
  // Past three blocks of 8 KB as well: the instruction's three streams.
  std::vector<uint8_t> big(3 * 8192 * 2 + 77);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (size_t n : {size_t{3 * 8192 - 1}, size_t{3 * 8192}, size_t{3 * 8192 + 9}, big.size() - 3})
    EXPECT_EQ(dtio_set::crc32c(0, big.data() + 3, n), dtio_set::crc32cBySoftware(0, big.data() + 3, n)) << n;
  std::vector<uint8_t> bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t at = 0; at < 9; ++at)
    for (size_t n = 0; at + n <= bytes.size(); ++n) {
      const uint32_t whole = dtio_set::crc32cBySoftware(0, bytes.data() + at, n);
      ASSERT_EQ(dtio_set::crc32c(0, bytes.data() + at, n), whole) << at << ", " << n;
      const size_t half = n / 3;
      ASSERT_EQ(dtio_set::crc32c(dtio_set::crc32c(0, bytes.data() + at, half), bytes.data() + at + half, n - half),
                whole);
    }
}

}  // namespace
