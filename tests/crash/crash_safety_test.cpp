// A writer process killed (SIGKILL) while it appends: after 0 or more whole
// records, half-way through a record it writes itself, or inside one large
// write.  The file must still open and set up as the dataset its header last
// described, and continuing it without the create flag must keep every
// counted record.  A writer that continued a closed dataset and was killed
// is found by `dtio check` and recovered by `dtio repair`.  Linux only (fork).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"
#include "tests/support/temp_dir.h"

#if defined(__linux__)
#include "tests/cli/run_tool.h"
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

#if defined(__linux__)

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

struct Shape {
  int32_t nIn, nOut;
  int32_t recWords() const { return 1 + nIn + nOut; }
  int64_t recordBytes() const { return 4 * static_cast<int64_t>(recWords()); }
};

// Record r of every file here; its flag word puts it into at least one list
// and lists 0 and 1 are never empty once there are two records.
std::vector<uint32_t> record(const Shape &s, int32_t r) {
  static const uint32_t flags[] = {0x1, 0x2, 0x5, 0x3, 0x4};
  std::vector<uint32_t> w(static_cast<size_t>(s.recWords()));
  w[0] = flags[r % 5];
  for (int32_t i = 1; i <= s.nIn; ++i) w[static_cast<size_t>(i)] = static_cast<uint32_t>(r) * 1000003u + static_cast<uint32_t>(i);
  for (int32_t k = 0; k < s.nOut; ++k) {
    const float f = static_cast<float>((r + k) % 2);
    std::memcpy(&w[static_cast<size_t>(1 + s.nIn + k)], &f, 4);
  }
  return w;
}

void appendRecords(MH h, const Shape &s, int32_t from, int32_t n) {
  for (int32_t r = from; r < from + n; ++r) {
    std::vector<uint32_t> w = record(s, r);
    ASSERT_EQ(eDIOWriteRec(h, w.data(), 0, -1), DIO_OK) << "record " << r;
  }
}

// Every one of the first n records is record(s, r), and nothing else is counted.
void expectRecords(const std::string &path, const Shape &s, int32_t n) {
  MH h = mhDIOOpen(path.c_str());
  ASSERT_NE(h, 0u);
  EXPECT_EQ(objectOf(h)->hdr.nRecs, n);
  std::vector<uint32_t> got(static_cast<size_t>(s.recWords()));
  for (int32_t r = 0; r < n; ++r) {
    ASSERT_EQ(eDIOReadRec(h, got.data(), r), DIO_OK) << "record " << r;
    ASSERT_EQ(got, record(s, r)) << "record " << r;
  }
  EXPECT_EQ(eDIOClose(h), DIO_OK);
}

struct Case {
  const char *name;
  Shape shape;
  int32_t before;     // records of a cleanly closed dataset; -1: the writer creates it
  int32_t appended;   // whole records the writer appends before it is killed
  int32_t partial;    // bytes of one more record it writes itself, then killed
  bool killInWrite;   // killed by the parent while one large record is written
};

const Case kCases[] = {
    {"created, killed before any append", {3, 1}, -1, 0, 0, false},
    {"created, killed after three appends", {3, 1}, -1, 3, 0, false},
    {"continued, killed before any append", {3, 1}, 4, 0, 0, false},
    {"continued, killed after one append", {3, 1}, 4, 1, 0, false},
    {"continued, killed after five appends", {3, 1}, 4, 5, 0, false},
    {"continued, killed inside a flag word", {3, 1}, 4, 0, 2, false},
    {"continued, killed in the middle of a record", {3, 1}, 4, 2, 9, false},
    {"inputs only, killed in the middle of a record", {6, 0}, 3, 1, 13, false},
    {"large records, killed inside the write", {1 << 22, 1}, 2, 1, 0, true},
};

class CrashSafety : public ::testing::TestWithParam<Case> {};

// The child: opens the dataset for writing, appends, and is killed.  It never
// returns into the test framework.
[[noreturn]] void writerChild(const std::string &path, const Case &c) {
  const Shape &s = c.shape;
  MH h = mhDIONew(path.c_str(), s.nIn, s.nOut, 7, c.before < 0 ? 1 : 0);
  if (h == 0) _exit(3);
  const int32_t first = c.before < 0 ? 0 : c.before;
  for (int32_t r = first; r < first + c.appended; ++r) {
    std::vector<uint32_t> w = record(s, r);
    if (eDIOWriteRec(h, w.data(), 0, -1) != DIO_OK) _exit(4);
  }
  std::vector<uint32_t> next = record(s, first + c.appended);
  if (c.partial > 0) {
    // The start of the next append, as its write would leave it.
    DIO *dio = objectOf(h);
    const int64_t at = dio->hdr.dataOff + (first + c.appended) * s.recordBytes();
    if (lXDIOSeek(dio->fd, static_cast<int32_t>(at), XDIO_SEEK_SET) != at) _exit(5);
    if (nXDIOWrite(dio->fd, next.data(), c.partial) != c.partial) _exit(6);
  }
  if (c.killInWrite) {
    eDIOWriteRec(h, next.data(), 0, -1);  // the parent kills it in here, or soon after
    for (;;) pause();
  }
  raise(SIGKILL);
  _exit(7);
}

// Kills the child once the file has grown past `size` bytes (inside the large
// write, most of the time), or when it is waiting after the write.
void killWhenPast(pid_t child, const std::string &path, int64_t size) {
  struct stat st;
  for (int spins = 0; spins < 2000000; ++spins) {
    if (stat(path.c_str(), &st) == 0 && st.st_size > size) break;
  }
  kill(child, SIGKILL);
}

TEST_P(CrashSafety, KilledWriterLeavesTheDatasetItsHeaderDescribes) {
  const Case &c = GetParam();
  const Shape &s = c.shape;
  TempDir tmp;
  const std::string path = tmp.path("killed.dio");
  if (c.before >= 0) {
    MH h = mhDIONew(path.c_str(), s.nIn, s.nOut, 7, 1);
    ASSERT_NE(h, 0u);
    appendRecords(h, s, 0, c.before);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
  const int32_t counted = c.before < 0 ? 0 : c.before;  // the header as last written

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) writerChild(path, c);
  if (c.killInWrite) killWhenPast(child, path, 44 + (counted + c.appended) * s.recordBytes() + 4096);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  // Everything appended is in the file, but only the counted records are in
  // the dataset.
  std::vector<uint8_t> bytes = TempDir::read(path);
  const int64_t written = 44 + (counted + c.appended) * s.recordBytes() + c.partial;
  ASSERT_GE(static_cast<int64_t>(bytes.size()), written);
  if (c.killInWrite) {
    std::printf("killed with %lld of %lld bytes of the last record written\n",
                static_cast<long long>(static_cast<int64_t>(bytes.size()) - written),
                static_cast<long long>(s.recordBytes()));
  }
  int32_t nRecs = -1, recWords = -1, nSet0 = -1, nSet1 = -1;
  ASSERT_EQ(eDIOGetHdr(path.c_str(), nullptr, nullptr, &nRecs, &recWords, nullptr, nullptr,
                       &nSet0, &nSet1, nullptr), DIO_OK);
  EXPECT_EQ(nRecs, counted);
  EXPECT_EQ(recWords, s.recWords());

  // It opens and sets up as that dataset.  Without a record in lists 0 and 1
  // a dataset with outputs has no statistics (-130); with records it sets up.
  MH h = mhDIOOpen(path.c_str());
  ASSERT_NE(h, 0u);
  const bool statsWithoutRecords = counted == 0 && s.nOut > 0;
  EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 0), statsWithoutRecords ? DIO_ERR_NODATA : DIO_OK);
  EXPECT_EQ(eDIOClose(h), DIO_OK);
  expectRecords(path, s, counted);

  // Continuing it appends after the counted records; the uncounted ones are
  // overwritten, the counted ones kept.
  h = mhDIONew(path.c_str(), s.nIn, s.nOut, 7, 0);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(objectOf(h)->hdr.nRecs, counted);
  appendRecords(h, s, counted, 2);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  expectRecords(path, s, counted + 2);
  h = mhDIOOpen(path.c_str());
  ASSERT_NE(h, 0u);
  EXPECT_EQ(eDIOSetUp(h, 0, nullptr, 0), DIO_OK);
  EXPECT_EQ(eDIOClose(h), DIO_OK);
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
  std::string n;
  for (const char *p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Writers, CrashSafety, ::testing::ValuesIn(kCases), caseName);

#if defined(QORV_DTIO_TOOL)

// A writer that continued a closed dataset (create = 0) and was killed:
// the header still says closed and counts none of its appends, which only
// close would have counted.  `dtio check` must fail on that file and `dtio
// repair` must count in every append the writer was told had succeeded; the
// child reports each one through a pipe before it goes on.
int runTool(const std::vector<std::string> &args, const TempDir &scratch, std::string *out) {
  clitest::Result r = clitest::run(QORV_DTIO_TOOL, args, scratch);
  *out = r.out + r.err;
  return r.status;
}

TEST(ContinuedWriterKilled, CheckFailsAndRepairKeepsEveryAcknowledgedAppend) {
  const Shape s{5, 2};
  const int32_t before = 6;
  for (int32_t trial = 0; trial < 12; ++trial) {
    TempDir tmp;
    const std::string path = tmp.path("continued.dio");
    MH h = mhDIONew(path.c_str(), s.nIn, s.nOut, 7, 1);
    ASSERT_NE(h, 0u);
    appendRecords(h, s, 0, before);
    ASSERT_EQ(eDIOClose(h), DIO_OK);

    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(acks[0]);
      MH w = mhDIONew(path.c_str(), s.nIn, s.nOut, 7, 0);
      if (w == 0) _exit(3);
      for (int32_t r = before;; ++r) {
        std::vector<uint32_t> rec = record(s, r);
        if (eDIOWriteRec(w, rec.data(), 0, -1) != DIO_OK) _exit(4);
        if (write(acks[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(5);
      }
    }
    close(acks[1]);
    // Killed after a number of acknowledgements that differs from trial to
    // trial (the first trial before any), while it goes on appending.
    int32_t acked = before - 1, got;
    for (int32_t seen = 0; seen < trial * trial * 5; ++seen) {
      if (read(acks[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) break;
      acked = got;
    }
    kill(child, SIGKILL);
    while (read(acks[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) acked = got;
    close(acks[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    const int32_t kept = acked + 1;  // records 0 .. acked were acknowledged

    TempDir scratch;
    std::string said;
    const bool appended = TempDir::read(path).size() >= static_cast<size_t>(44 + (before + 1) * s.recordBytes());
    EXPECT_EQ(runTool({"check", path}, scratch, &said), appended ? 1 : 0) << "trial " << trial << ": " << said;
    if (appended) {
      EXPECT_NE(said.find("a writer that continued the dataset may have died"), std::string::npos) << said;
    }
    EXPECT_EQ(runTool({"repair", path}, scratch, &said), 0) << "trial " << trial << ": " << said;
    EXPECT_EQ(runTool({"check", path}, scratch, &said), 0) << "trial " << trial << ": " << said;

    int32_t nRecs = -1;
    ASSERT_EQ(eDIOGetHdr(path.c_str(), nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr), DIO_OK);
    ASSERT_GE(nRecs, kept) << "trial " << trial;
    expectRecords(path, s, nRecs);  // every record counted in is the one the writer wrote there
  }
}

// The buffered writers killed: the core's writer with write combining (as
// the Python Writer appends) and the set library's bulk shard writer.  Each
// loses at most what it had gathered (1 MiB) and nothing it had written;
// the file keeps its first header, and `dtio repair` counts in the whole
// records present, each the record written there.
enum class Buffered { CoreCombining, ShardWriter };

void bufferedChild(Buffered kind, const std::string &path, const Shape &s, int32_t chunk, int ackFd) {
  std::vector<uint32_t> words(static_cast<size_t>(chunk) * static_cast<size_t>(s.recWords()));
  MH h = 0;
  DIOShardWriter *w = nullptr;
  if (kind == Buffered::CoreCombining) {
    h = mhDIONew(path.c_str(), s.nIn, s.nOut, 7, 1);
    if (h == 0 || nXDIOBuffer(objectOf(h)->fd, 1 << 20) != 0) _exit(3);
  } else if (eDIOSetShardBegin(path.c_str(), s.nIn, s.nOut, 7, DIOSET_SHARD_CRC, &w, nullptr, 0) != DIO_OK) {
    _exit(3);
  }
  const int32_t none = 0;  // created: the header is in the file
  if (write(ackFd, &none, sizeof none) != static_cast<ssize_t>(sizeof none)) _exit(5);
  for (int32_t first = 0;; first += chunk) {
    for (int32_t i = 0; i < chunk; ++i) {
      const std::vector<uint32_t> rec = record(s, first + i);
      std::copy(rec.begin(), rec.end(), words.begin() + static_cast<ptrdiff_t>(i) * s.recWords());
    }
    if (kind == Buffered::CoreCombining) {
      for (int32_t i = 0; i < chunk; ++i)
        if (eDIOWriteRec(h, &words[static_cast<size_t>(i) * static_cast<size_t>(s.recWords())], 0, -1) != DIO_OK)
          _exit(4);
    } else {
      const int64_t stride = s.recordBytes();
      if (eDIOSetShardPut(w, chunk, words.data(), stride, words.data() + 1, stride,
                          reinterpret_cast<const float *>(words.data() + 1 + s.nIn), stride) != DIO_OK)
        _exit(4);
    }
    const int32_t done = first + chunk;
    if (write(ackFd, &done, sizeof done) != static_cast<ssize_t>(sizeof done)) _exit(5);
  }
}

TEST(BufferedWriterKilled, LosesAtMostWhatItGatheredAndRepairCountsInTheRest) {
  const Shape s{60, 2};  // 252-byte records: 1 MiB gathers 4161
  const int32_t chunk = 1000, gathered = static_cast<int32_t>((1 << 20) / s.recordBytes()) + 1;
  for (Buffered kind : {Buffered::CoreCombining, Buffered::ShardWriter}) {
    for (int32_t acks : {0, 3, 20}) {
      const std::string what =
          std::string(kind == Buffered::CoreCombining ? "core writer, combining" : "shard writer") + ", " +
          std::to_string(acks) + " acknowledged calls";
      TempDir tmp;
      const std::string path = tmp.path("buffered.dio");
      int pipeFds[2];
      ASSERT_EQ(pipe(pipeFds), 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        close(pipeFds[0]);
        bufferedChild(kind, path, s, chunk, pipeFds[1]);
      }
      close(pipeFds[1]);
      int32_t acked = 0, got = 0;
      for (int32_t seen = 0; seen <= acks; ++seen) {  // the creation, then acks calls
        if (read(pipeFds[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) break;
        acked = got;
      }
      kill(child, SIGKILL);
      while (read(pipeFds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) acked = got;
      close(pipeFds[0]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << ": status " << status;

      // The header as first written: a dataset without records.
      int32_t nRecs = -1;
      ASSERT_EQ(eDIOGetHdr(path.c_str(), nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr), DIO_OK) << what;
      EXPECT_EQ(nRecs, 0) << what;
      TempDir scratch;
      std::string said;
      EXPECT_EQ(runTool({"repair", path}, scratch, &said), 0) << what << ": " << said;
      EXPECT_EQ(runTool({"check", path}, scratch, &said), 0) << what << ": " << said;
      ASSERT_EQ(eDIOGetHdr(path.c_str(), nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr), DIO_OK) << what;
      EXPECT_GE(nRecs, acked - gathered) << what << ": acknowledged " << acked;
      expectRecords(path, s, nRecs);  // and each is the record written there
    }
  }
}

#endif  // QORV_DTIO_TOOL

#else

TEST(CrashSafety, NeedsFork) { GTEST_SKIP() << "killing a writer needs fork"; }

#endif

}  // namespace
