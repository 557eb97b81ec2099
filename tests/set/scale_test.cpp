// A set past 2^32 bytes: three shards just under 1.5 GB each, written
// through the core's writer into a temporary folder (TMPDIR), set up in file
// mode, read by global ID and over one shuffled epoch, its findings checked
// against sums taken while writing, and the set-up's memory measured in a
// process of its own.  Built in native unsanitised Release trees only
// (tests/CMakeLists.txt); QORV_SCALE_TEST_SKIP=1 skips it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "tests/support/temp_dir.h"

#ifndef QORV_SETUP_PROBE
#error "QORV_SETUP_PROBE names the set-up probe program"
#endif

namespace {

constexpr int32_t kIn = 1021, kOut = 2, kWords = 1 + kIn + kOut;  // 4096-byte records
constexpr int kShards = 3;
const int64_t kShardRecs[kShards] = {354000, 353001, 355007};  // about 1.45e9 bytes each
constexpr uint64_t kSeed = 20261226;

// Global record g: list 2 only for every 13th, else list 1 for every 8th
// (every 16th in lists 0 and 1 both), list 0 for the rest; list 2 besides
// for every 5th.
uint32_t flagOf(int64_t g) {
  if (g % 13 == 12) return DIO_REC_SET2;
  uint32_t f = g % 16 == 15 ? DIO_REC_SET0 | DIO_REC_SET1 : g % 8 == 7 ? DIO_REC_SET1 : DIO_REC_SET0;
  return g % 5 == 0 ? f | DIO_REC_SET2 : f;
}

// Inputs that differ from record to record and word to word; outputs in
// steps of 1/1024 (exact in float, their sums exact in double), the second
// reaching outside -0.1 to 1.1 so that the set is neither classes nor
// probabilities.
void fillRecord(int64_t g, uint32_t *rec) {
  rec[0] = flagOf(g);
  const uint32_t base = static_cast<uint32_t>(g) * 0x9E3779B1u;
  for (int32_t i = 0; i < kIn; ++i) rec[1 + i] = base ^ (static_cast<uint32_t>(i) * 0x85EBCA77u);
  const float out[kOut] = {static_cast<float>(g % 1000) / 1024.0f,
                           static_cast<float>(g * 7 % 2049 - 1024) / 1024.0f};
  std::memcpy(rec + 1 + kIn, out, sizeof out);
}

// The findings as the records are written.
struct Stream {
  int64_t lists[3] = {0, 0, 0};
  int64_t counted = 0;  // records of lists 0 and 1, each once
  double sum[kOut] = {0, 0};
  float min[kOut] = {1e30f, 1e30f}, max[kOut] = {-1e30f, -1e30f};
  void add(const uint32_t *rec) {
    for (int j = 0; j < 3; ++j) lists[j] += (rec[0] >> j) & 1u;
    if (!(rec[0] & (DIO_REC_SET0 | DIO_REC_SET1))) return;
    ++counted;
    float out[kOut];
    std::memcpy(out, rec + 1 + kIn, sizeof out);
    for (int j = 0; j < kOut; ++j) {
      sum[j] += out[j];
      min[j] = out[j] < min[j] ? out[j] : min[j];
      max[j] = out[j] > max[j] ? out[j] : max[j];
    }
  }
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Record g as the set delivers it, against the formula.
::testing::AssertionResult sameRecord(int64_t g, const void *in, const float *out) {
  uint32_t want[kWords];
  fillRecord(g, want);
  if (!in || !out) return ::testing::AssertionFailure() << "record " << g << ": null pointers";
  if (std::memcmp(in, want + 1, kIn * 4) != 0) return ::testing::AssertionFailure() << "record " << g << ": inputs";
  if (std::memcmp(out, want + 1 + kIn, kOut * 4) != 0)
    return ::testing::AssertionFailure() << "record " << g << ": outputs";
  return ::testing::AssertionSuccess();
}

// The probe's counters (kB) for the set at dir, mapping on or off.
struct Probe {
  long baseAnon = -1, baseFile = -1, hwm = -1, rss = -1, anon = -1, file = -1;
};
bool runProbe(const std::string &dir, bool noMmap, Probe &p, std::string &why) {
  const std::string cmd =
      std::string("env QORV_FILE_NO_MMAP=") + (noMmap ? "1" : "0") + " '" QORV_SETUP_PROBE "' '" + dir + "'";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) {
    why = "cannot run " + cmd;
    return false;
  }
  char line[512] = "";
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  const int status = pclose(f);
  if (!got || status != 0 ||
      std::sscanf(line, "base_anon=%ld base_file=%ld hwm=%ld rss=%ld anon=%ld file=%ld", &p.baseAnon,
                  &p.baseFile, &p.hwm, &p.rss, &p.anon, &p.file) != 6) {
    why = cmd + " failed (status " + std::to_string(status) + "): " + line;
    return false;
  }
  return true;
}

double mb(double kb) { return kb / 1024.0; }

TEST(SetScale, ThreeShardsPastFourGigabytesInFileMode) {
  const char *skip = std::getenv("QORV_SCALE_TEST_SKIP");
  if (skip && *skip && std::strcmp(skip, "0") != 0) GTEST_SKIP() << "QORV_SCALE_TEST_SKIP is set";
  const auto t0 = std::chrono::steady_clock::now();
  int64_t records = 0;
  for (int64_t n : kShardRecs) records += n;
  const int64_t recBytes = int64_t{4} * kWords;
  const int64_t bytes = records * recBytes + kShards * 44;
  ASSERT_GT(bytes, int64_t{1} << 32);
  for (int64_t n : kShardRecs) ASSERT_LT(n * recBytes + 44, int64_t{1} << 31);

  TempDir tmp;  // removed on every way out of the test
  const std::string dir = tmp.path("scale.dioset");
  std::filesystem::create_directories(dir);
  const std::uintmax_t avail = std::filesystem::space(dir).available;
  const std::uintmax_t need = static_cast<std::uintmax_t>(bytes) + (std::uintmax_t{64} << 20);
  ASSERT_GE(avail, need) << "the scale test needs " << need << " bytes free in the temporary folder ("
                         << std::filesystem::temp_directory_path().string() << ", from TMPDIR) and finds "
                         << avail << ": point TMPDIR at a larger disk, or set QORV_SCALE_TEST_SKIP=1 to skip it";

  // Writing, through the core's writer, with the findings summed alongside.
  Stream want;
  std::vector<std::string> names;
  std::vector<uint32_t> rec(kWords);
  int64_t g = 0;
  for (int k = 0; k < kShards; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%05d.dio", k);
    names.push_back(name);
    MH h = mhDIONew((dir + "/" + name).c_str(), kIn, kOut, 0, 1);
    ASSERT_NE(h, 0u);
    for (int64_t r = 0; r < kShardRecs[k]; ++r, ++g) {
      fillRecord(g, rec.data());
      want.add(rec.data());
      ASSERT_EQ(eDIOWriteRec(h, rec.data(), 0, -1), DIO_OK) << name << " record " << r;
    }
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
  const char *shardNames[kShards] = {names[0].c_str(), names[1].c_str(), names[2].c_str()};
  char err[512];
  ASSERT_EQ(eDIOSetWriteManifest(dir.c_str(), shardNames, kShards, err, sizeof err), DIO_OK) << err;
  int64_t onDisk = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) onDisk += static_cast<int64_t>(e.file_size());
  std::printf("scale set: %lld records, %lld bytes in %d shards (%lld on disk with the manifest), written in %.1f s\n",
              static_cast<long long>(records), static_cast<long long>(bytes), kShards,
              static_cast<long long>(onDisk), since(t0));

  // Set-up in file mode, and the findings against the sums.
  auto t = std::chrono::steady_clock::now();
  DIOSet *set = nullptr;
  ASSERT_EQ(eDIOSetOpen(dir.c_str(), &set, err, sizeof err), DIO_OK) << err;
  std::unique_ptr<DIOSet, int32_t (*)(DIOSet *)> closer(set, eDIOSetClose);
  ASSERT_EQ(eDIOSetSetUp(set, DIOSET_FILE, nullptr, 0), DIO_OK) << vpDIOSetError(set);
  std::printf("file-mode set-up %.1f s\n", since(t));
  EXPECT_EQ(lDIOSetNumRecs(set, -1), records);
  for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(lDIOSetNumRecs(set, j), want.lists[j]) << "list " << j;
  int32_t flags[4];
  ASSERT_EQ(eDIOSetCheckFlags(set, &flags[0], &flags[1], &flags[2], &flags[3]), DIO_OK);
  EXPECT_EQ(flags[0] * 1000 + flags[1] * 100 + flags[2] * 10 + flags[3], 1) << "classes probs onehot stats";
  ASSERT_EQ(nDIOSetNumCls(set), kOut);
  const float *means, *weights, *mins, *maxs;
  ASSERT_EQ(eDIOSetFindings(set, &means, &weights, &mins, &maxs), DIO_OK);
  for (int j = 0; j < kOut; ++j) {
    EXPECT_EQ(mins[j], want.min[j]) << "output " << j;
    EXPECT_EQ(maxs[j], want.max[j]) << "output " << j;
    EXPECT_EQ(means[j], static_cast<float>(want.sum[j] / static_cast<double>(want.counted))) << "output " << j;
  }
  EXPECT_NEAR(weights[0], 2.0 * (1.0 - means[0]), 1e-6);
  EXPECT_EQ(weights[1], 1.0f);  // outside -0.1 to 1.1

  // The last record of each shard, by global ID.
  int64_t first = 0;
  for (int32_t k = 0; k < kShards; ++k) {
    int64_t at = -1, n = -1;
    ASSERT_EQ(eDIOSetShardInfo(set, k, nullptr, &at, &n), DIO_OK);
    EXPECT_EQ(at, first);
    EXPECT_EQ(n, kShardRecs[k]);
    first += n;
    void *in = nullptr;
    float *out = nullptr;
    ASSERT_EQ(eDIOSetDataByID(set, first - 1, &in, &out), DIO_OK) << vpDIOSetError(set);
    EXPECT_TRUE(sameRecord(first - 1, in, out)) << "last record of shard " << k;
  }

  // One shuffled epoch through list 0's cursor: every list-0 record once.
  t = std::chrono::steady_clock::now();
  ASSERT_EQ(eDIOSetRewind(set, 0, kSeed, 0, 1), DIO_OK);
  std::vector<uint8_t> seen(static_cast<size_t>(records), 0);
  int64_t drawn = 0, bad = 0, id = -1, inOrder = 0, previous = -1;
  void *in = nullptr;
  float *out = nullptr;
  int32_t rc;
  while ((rc = eDIOSetNext(set, 0, &id, &in, &out)) == DIO_OK) {
    ++drawn;
    inOrder += id == previous + 1;
    previous = id;
    if (id < 0 || id >= records || seen[static_cast<size_t>(id)]++ || !(flagOf(id) & DIO_REC_SET0) ||
        !sameRecord(id, in, out)) {
      if (++bad <= 5) ADD_FAILURE() << "draw " << drawn << ": record " << id << " again, outside list 0 or wrong";
    }
  }
  EXPECT_EQ(rc, DIO_ERR_END) << vpDIOSetError(set);
  EXPECT_EQ(drawn, want.lists[0]);
  EXPECT_EQ(bad, 0);
  EXPECT_LT(inOrder, drawn / 100) << "the epoch was hardly shuffled";
  std::printf("shuffled epoch of %lld list-0 records, each checked, %.1f s\n", static_cast<long long>(drawn),
              since(t));
  closer.reset();

  // The set-up's memory, in a process of its own, mapping on and off.
  const double listsKb = 8.0 * static_cast<double>(want.lists[0] + want.lists[1] + want.lists[2]) / 1024.0;
  const double boundKb = listsKb + kShards * 4 * 1024.0;  // the lists and 4 MB per shard
  for (bool noMmap : {false, true}) {
    Probe p;
    std::string why;
    ASSERT_TRUE(runProbe(dir, noMmap, p, why)) << why;
    std::printf("set-up in file mode, QORV_FILE_NO_MMAP=%d: peak RSS %.1f MB (at the end %.1f MB anonymous, "
                "%.1f MB file-backed; before the set was opened %.1f and %.1f MB); lists %.1f MB, bound %.1f MB\n",
                noMmap ? 1 : 0, mb(p.hwm), mb(p.anon), mb(p.file), mb(p.baseAnon), mb(p.baseFile), mb(listsKb),
                mb(boundKb));
    EXPECT_LE(p.anon - p.baseAnon, boundKb) << "anonymous memory the set-up kept";
    // Set-up reads the shards in sequence, which never maps them, with
    // mapping on or off: the peak is anonymous but for the program's own
    // pages, and none of the set's pages stay mapped.
    EXPECT_LE(p.hwm - p.baseAnon - p.baseFile, boundKb) << "peak of the set-up";
    EXPECT_LE(p.file - p.baseFile, 64 * 1024.0) << "file-backed memory the set-up left mapped";
  }
  std::printf("scale test total %.1f s\n", since(t0));
}

}  // namespace
