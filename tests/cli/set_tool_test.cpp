// dtio on sets, run as a program: import --shard-size against the single
// import of the same CSV, shard and join against the file they came from,
// each reading command on a set against the same command on one file,
// broken sets refused with the shard named, what a failure or a signal
// leaves (no half set), and the usage errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "tests/cli/run_tool.h"
#include "tests/support/temp_dir.h"

namespace {

std::string gTool;    // the built tool
std::string gFaulty;  // the same with fault points (DTIO_FAULT)

namespace fs = std::filesystem;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// 300 rows of four inputs, a label whose third class first appears late
// (so that it is seen in a later shard only) and a list column.
std::string csvText() {
  std::string t = "a,b,c,d,kind,list\n";
  const char *lists[] = {"train", "validate", "test", "3", "train"};
  for (int r = 0; r < 300; ++r) {
    const char *kind = r < 200 ? (r % 3 ? "amber" : "cobalt") : (r % 2 ? "basalt" : "amber");
    t += std::to_string(r) + "," + std::to_string(r * 0.25) + ",1e-3," + std::to_string(-r) + "," + kind + "," +
         lists[r % 5] + "\n";
  }
  return t;
}

std::string bytesOf(const std::string &path) { return clitest::slurp(path); }

// The shard files of a set folder in manifest order (the tool's names sort so).
std::vector<std::string> shardsOf(const std::string &set) {
  std::vector<std::string> v;
  for (const auto &e : fs::directory_iterator(set))
    if (e.path().extension() == ".dio") v.push_back(e.path().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The record bytes of a file, or of a set's shards one after the other.
std::string recordsOfFile(const std::string &path) { return bytesOf(path).substr(sizeof(DIOHdr)); }
std::string recordsOfSet(const std::string &set) {
  std::string all;
  for (const std::string &s : shardsOf(set)) all += recordsOfFile(s);
  return all;
}

DIOHdr headerOf(const std::string &path) {
  DIOHdr h{};
  std::memcpy(&h, bytesOf(path).data(), sizeof h);
  return h;
}

class SetTool : public ::testing::Test {
 protected:
  clitest::Result dtio(const std::vector<std::string> &args) { return clitest::run(gTool, args, scratch); }
  clitest::Result faulty(const std::string &fault, const std::vector<std::string> &args) {
    setenv("DTIO_FAULT", fault.c_str(), 1);
    clitest::Result r = clitest::run(gFaulty, args, scratch);
    unsetenv("DTIO_FAULT");
    return r;
  }
  std::string writeText(const std::string &name, const std::string &text) {
    std::string p = work.path(name);
    TempDir::write(p, std::vector<uint8_t>(text.begin(), text.end()));
    return p;
  }
  // The single file and the set of the same CSV and options.
  void importBoth(const std::vector<std::string> &options, const std::string &size) {
    std::vector<std::string> a{"import", csv, one};
    a.insert(a.end(), options.begin(), options.end());
    ASSERT_EQ(dtio(a).status, 0);
    std::vector<std::string> b{"import", csv, set, "--shard-size", size};
    b.insert(b.end(), options.begin(), options.end());
    clitest::Result r = dtio(b);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  TempDir work, scratch;
  const std::string csv = writeText("in.csv", csvText());
  const std::string one = work.path("one.dio"), set = work.path("s.dioset");
  const std::vector<std::string> kLabelled = {"--inputs", "a-d", "--label", "kind", "--list-column", "list"};
};

TEST_F(SetTool, ImportWithAShardSizeWritesTheRecordsOfTheSingleImport) {
  const struct {
    std::vector<std::string> options;
    const char *size;
    int64_t maxBytes;
  } cases[] = {
      // 8 words a record: 32 bytes; 76 bytes hold one record a shard.
      {{"--inputs", "a-d", "--label", "kind", "--split", "70/20/10", "--seed", "11", "--tag", "-4"}, "76", 76},
      {{"--inputs", "a-d", "--label", "kind", "--list-column", "list", "--classes", "sorted"}, "1K", 1024},
      {{"--inputs", "1,3", "--outputs", "2,4", "--split", "50/50"}, "2000", 2000},
      {{"--inputs", "a", "--outputs", "b"}, "1G", 1 << 30},  // one shard
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.size);
    fs::remove_all(set);
    fs::remove(one);
    importBoth(c.options, c.size);
    EXPECT_EQ(recordsOfSet(set), recordsOfFile(one));
    const DIOHdr whole = headerOf(one);
    int64_t lists[3] = {0, 0, 0};
    for (const std::string &s : shardsOf(set)) {
      EXPECT_LE(static_cast<int64_t>(fs::file_size(s)), c.maxBytes) << s;
      const DIOHdr h = headerOf(s);
      EXPECT_EQ(h.tag, whole.tag);
      EXPECT_EQ(h.dataOff, 44);
      for (int k = 0; k < 3; ++k) lists[k] += h.nSet[k];
    }
    for (int k = 0; k < 3; ++k) EXPECT_EQ(lists[k], whole.nSet[k]);
    // The manifest names exactly the shards, and the set opens.
    clitest::Result r = dtio({"check", set});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(shardsOf(set).size() + 2, static_cast<size_t>(std::distance(fs::directory_iterator(set), {})));
  }
  // 76 bytes: one record a shard.
  EXPECT_EQ(shardsOf(set).size(), 1u);
}

TEST_F(SetTool, ShardThenJoinGivesBackTheFileByteForByte) {
  ASSERT_EQ(
      dtio({"import", csv, one, "--inputs", "a-d", "--label", "kind", "--list-column", "list", "--tag", "9"}).status,
      0);
  for (const char *size : {"76", "300", "4K", "2G"}) {
    SCOPED_TRACE(size);
    fs::remove_all(set);
    clitest::Result r = dtio({"shard", one, set, "--shard-size", size});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recordsOfSet(set), recordsOfFile(one));
    // Each shard's header counts its own records: check verifies them.
    r = dtio({"check", set});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(bytesOf(set + "/names.json"), bytesOf(work.path("one.dio.json")));
    const std::string back = work.path("back.dio");
    r = dtio({"join", set, back, "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bytesOf(back), bytesOf(one));  // header (tag, counters) and records
    EXPECT_EQ(bytesOf(work.path("back.dio.json")), bytesOf(work.path("one.dio.json")));
  }
  // The set that import writes joins into the file that import writes.
  fs::remove_all(set);
  ASSERT_EQ(dtio({"import", csv, set, "--shard-size", "1000", "--inputs", "a-d", "--label", "kind", "--list-column",
                  "list", "--tag", "9"}).status, 0);
  ASSERT_EQ(dtio({"join", set, work.path("joined.dio")}).status, 0);
  EXPECT_EQ(bytesOf(work.path("joined.dio")), bytesOf(one));
}

TEST_F(SetTool, ReadingCommandsOnASetAnswerAsOnTheFileWithGlobalIds) {
  importBoth(kLabelled, "1000");
  ASSERT_GT(shardsOf(set).size(), 5u);
  const std::string manifest = set + "/manifest.json";
  for (const std::string &given : {set, manifest}) {
    SCOPED_TRACE(given);
    for (const char *list : {"0", "1", "2", "3"}) {
      EXPECT_EQ(dtio({"export", given, "--list", list}).out, dtio({"export", one, "--list", list}).out) << list;
      // File order: the cursor's IDs of the file are the set's global IDs.
      EXPECT_EQ(dtio({"draw", given, "--list", list, "--count", "500", "--no-wrap"}).out,
                dtio({"draw", one, "--list", list, "--count", "500", "--no-wrap"}).out) << list;
    }
    EXPECT_EQ(dtio({"export", given, "--header"}).out, dtio({"export", one, "--header"}).out);
    // Counts, flags, classes with their names, minima and maxima agree; the
    // means may differ in the last place (summed in double for a set).
    clitest::Result a = dtio({"stats", given}), b = dtio({"stats", one, "--file"});
    ASSERT_EQ(a.status, 0) << a.err;
    std::vector<std::string> la = clitest::Result::lines(a.out), lb = clitest::Result::lines(b.out);
    ASSERT_EQ(la.size(), lb.size());
    for (size_t i = 0; i < la.size(); ++i) {
      if (la[i].rfind("slot", 0) != 0 && !isdigit(static_cast<unsigned char>(la[i][0]))) {
        EXPECT_EQ(la[i], lb[i]);
      }
    }
    EXPECT_TRUE(has(a.out, "(basalt)")) << a.out;
    EXPECT_EQ(dtio({"stats", given, "--packed", "1,3", "--json"}).status, 0);
  }
  clitest::Result info = dtio({"info", set});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(has(info.out, "records    300, lists ")) << info.out;
  EXPECT_TRUE(has(info.out, "part-00010.dio")) << info.out;
  EXPECT_TRUE(has(info.out, "label      kind, classes by slot: cobalt, amber, basalt")) << info.out;
  EXPECT_TRUE(has(dtio({"info", set, "--json"}).out, "\"firstId\": 29,")) << dtio({"info", set, "--json"}).out;
  clitest::Result check = dtio({"check", manifest});
  EXPECT_EQ(check.status, 0);
  EXPECT_TRUE(has(check.out, set + "/part-00000.dio: consistent: 29 records")) << check.out;
  EXPECT_TRUE(has(check.out, manifest + ": consistent set: 11 shards, 300 records")) << check.out;

  // A shuffled draw hands out every list-0 record once an epoch, the same
  // for the same seed, another order for another seed.
  auto drawn = [&](const char *seed) {
    return clitest::Result::lines(dtio({"draw", set, "--list", "0", "--count", "400", "--shuffle", "--seed", seed}).out);
  };
  std::vector<std::string> d = drawn("5");
  const std::vector<std::string> fileOrder =
      clitest::Result::lines(dtio({"draw", one, "--list", "0", "--count", "400", "--no-wrap"}).out);
  ASSERT_EQ(d.size(), 400u);
  const size_t n = fileOrder.size();
  std::vector<std::string> epoch0(d.begin(), d.begin() + static_cast<long>(n)), sorted0 = epoch0, sortedFile = fileOrder;
  std::sort(sorted0.begin(), sorted0.end());
  std::sort(sortedFile.begin(), sortedFile.end());
  EXPECT_EQ(sorted0, sortedFile);
  EXPECT_NE(epoch0, fileOrder);
  EXPECT_EQ(drawn("5"), d);
  EXPECT_NE(drawn("6"), d);
}

TEST_F(SetTool, ASetOfOneShardGivesTheFilesFindingsExactly) {
  importBoth(kLabelled, "1M");
  ASSERT_EQ(shardsOf(set).size(), 1u);
  EXPECT_EQ(dtio({"stats", set, "--json"}).out, dtio({"stats", one, "--file", "--json"}).out);
  EXPECT_EQ(dtio({"stats", set, "--memory"}).out, dtio({"stats", one}).out);
}

TEST_F(SetTool, ABrokenSetIsRefusedNamingTheShard) {
  importBoth(kLabelled, "1000");
  const std::string pristine = work.path("pristine.dioset");
  fs::copy(set, pristine);
  const std::string p1 = set + "/part-00001.dio";
  const struct {
    const char *name;
    void (*breakIt)(const std::string &set, const std::string &shard);
    const char *says;
  } cases[] = {
      {"missing", [](const std::string &, const std::string &s) { fs::remove(s); }, "part-00001.dio: "},
      {"truncated", [](const std::string &, const std::string &s) { fs::resize_file(s, 500); },
       "part-00001.dio: size 500 bytes, manifest says 972"},
      {"replaced by another shard of its size",
       [](const std::string &d, const std::string &s) { fs::copy_file(d + "/part-00002.dio", s, fs::copy_options::overwrite_existing); },
       "part-00001.dio: header CRC-32"},
      {"manifest missing", [](const std::string &d, const std::string &) { fs::remove(d + "/manifest.json"); },
       "cannot be opened or read"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(set);
    fs::copy(pristine, set);
    c.breakIt(set, p1);
    for (const char *command : {"info", "check", "stats", "export", "draw", "join"}) {
      std::vector<std::string> args{command, set};
      if (std::string(command) == "draw") args.insert(args.end(), {"--list", "0", "--count", "3"});
      if (std::string(command) == "join") args.push_back(work.path("j.dio"));
      clitest::Result r = dtio(args);
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_TRUE(r.out.empty()) << command << ": " << r.out;
      EXPECT_TRUE(has(r.err, "dtio: " + set + ": " + c.says)) << command << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(work.path("j.dio")));
  }
  // A shard whose manifest entry still fits but whose counters lie: the
  // check of the file finds it, prefixed by the shard's path.
  fs::remove_all(set);
  fs::copy(pristine, set);
  std::string bytes = bytesOf(p1);
  bytes[44] ^= 0x4;  // record 0 changes list 2 membership; header and size stay
  TempDir::write(p1, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  clitest::Result r = dtio({"check", set});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, p1 + ": its bytes' CRC-32C ")) << r.out;
  EXPECT_TRUE(has(r.out, p1 + ": nSet[2] is ")) << r.out;
  EXPECT_TRUE(has(r.out, set + "/part-00002.dio: consistent")) << r.out;
  EXPECT_EQ(r.err, "dtio: " + set + ": inconsistent: 2 problems in 1 shard (listed on standard output)\n");
}

// What no check of headers can see: a full shard copied over another (every
// full shard of a split has the same header), a FIFO as a shard, a link out
// of the folder.  check, join and export read shards whole and catch the
// copy by the manifest's CRC-32C; every command refuses the FIFO at once and
// the link unless --allow-outside-links; nothing is said of a link's target.
TEST_F(SetTool, ReplacedShardsFifosAndLinksOutAreCaught) {
  // Every row in list 0: full shards have one header.
  ASSERT_EQ(dtio({"import", csv, one, "--inputs", "a-d", "--label", "kind"}).status, 0);
  ASSERT_EQ(dtio({"shard", one, set, "--shard-size", "2K"}).status, 0);
  const std::vector<std::string> parts = shardsOf(set);
  ASSERT_GE(parts.size(), 3u);
  const std::string pristine = work.path("pristine.dioset");
  fs::copy(set, pristine);
  fs::copy_file(parts[1], parts[0], fs::copy_options::overwrite_existing);
  clitest::Result r = dtio({"check", set});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, parts[0] + ": its bytes' CRC-32C ")) << r.out;
  EXPECT_EQ(r.err, "dtio: " + set + ": inconsistent: 1 problem in 1 shard (listed on standard output)\n");
  for (const char *command : {"export", "join"}) {
    std::vector<std::string> args{command, set};
    if (std::string(command) == "join") args.push_back(work.path("j.dio"));
    r = dtio(args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(r.out.empty()) << command;
    EXPECT_TRUE(has(r.err, "part-00000.dio: its bytes' CRC-32C")) << command << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(work.path("j.dio")));
  r = dtio({"check", pristine});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "every shard's bytes match the manifest's CRC-32C")) << r.out;

  fs::remove_all(set);
  fs::copy(pristine, set);
  fs::rename(parts[1], work.path("away.dio"));
  fs::create_symlink("../away.dio", parts[1]);
  for (const char *command : {"info", "check", "export"}) {
    r = dtio({command, set});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "dtio: " + set + ": part-00001.dio: leads outside the set's folder (a symbolic link or a path "
                     "that leaves it); refused\n")
        << command;
    r = dtio({command, set, "--allow-outside-links"});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }
  fs::remove(parts[1]);
  ASSERT_EQ(mkfifo(parts[1].c_str(), 0600), 0);
  for (const char *command : {"info", "check", "stats", "export"}) {
    r = dtio({command, set});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_TRUE(has(r.err, "part-00001.dio: is not a regular file")) << command << ": " << r.err;
  }
}

// The tool reads the very files the set library checked: a shard name holding
// a backslash names a file of that name here, as the library opens it.
TEST_F(SetTool, TheToolReadsTheShardFilesTheLibraryOpens) {
  std::vector<std::string> a{"import", csv, one};
  a.insert(a.end(), kLabelled.begin(), kLabelled.end());
  ASSERT_EQ(dtio(a).status, 0);
  fs::create_directory(set);
  fs::copy_file(one, set + "/x\\y.dio");
  const char *names[] = {"x\\y.dio"};
  char err[256] = "";
  ASSERT_EQ(eDIOSetWriteManifest(set.c_str(), names, 1, err, sizeof err), DIO_OK) << err;
  for (const char *command : {"info", "check", "export"}) {
    clitest::Result r = dtio({command, set});
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }
  EXPECT_EQ(dtio({"export", set}).out, dtio({"export", one}).out);
}

TEST_F(SetTool, AFailedImportLeavesNoHalfSetAndAnOlderSetIsReplacedOnlyWhole) {
  importBoth(kLabelled, "1000");
  const auto before = clitest::snapshot(set);
  // A bad last row: the second pass stops after the shards were begun.
  const std::string bad = writeText("bad.csv", csvText() + "1,2,3,x,amber,train\n");
  std::vector<std::string> args{"import", bad, set, "--shard-size", "1000", "--force"};
  args.insert(args.end(), kLabelled.begin(), kLabelled.end());
  clitest::Result r = dtio(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "bad.csv:302")) << r.err;
  auto leftovers = [&] {
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(work.path(""))) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> files = {"in.csv", "bad.csv", "one.dio", "one.dio.json", "s.dioset"};
  auto expected = files;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(leftovers(), expected);
  EXPECT_EQ(clitest::snapshot(set), before);
  // A failed move into place keeps the old set as it was.
  args[1] = csv;
  args[4] = "2000";
  r = faulty("set-rename", args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "cannot move the finished set into place")) << r.err;
  EXPECT_EQ(clitest::snapshot(set), before);
  EXPECT_EQ(leftovers(), expected);
  // --force with fewer, larger shards replaces every file of the old set.
  ASSERT_EQ(dtio(args).status, 0);
  EXPECT_EQ(shardsOf(set).size(), 5u);
  EXPECT_EQ(recordsOfSet(set), recordsOfFile(one));
  EXPECT_EQ(leftovers(), expected);
}

TEST_F(SetTool, ASignalRemovesTheTemporaryFolderAndLaterImportsRemoveStaleOnes) {
  std::string text = "a,b,c,d\n";
  for (int r = 0; r < 400000; ++r) text += std::to_string(r) + ",0.25,1e-3,-7\n";
  const std::string big = writeText("big.csv", text);
  // A signal sent twice at once (timeout(1) signals the child and then its
  // group) must not end the tool before its handler has removed the folder.
  for (auto [sig, times] : {std::pair{SIGINT, 1}, std::pair{SIGTERM, 1}, std::pair{SIGTERM, 2}}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      freopen("/dev/null", "w", stderr);
      signal(SIGINT, SIG_DFL);
      execl(gTool.c_str(), gTool.c_str(), "import", big.c_str(), set.c_str(), "--inputs", "1-3", "--outputs", "4",
            "--shard-size", "4K", static_cast<char *>(nullptr));
      _exit(127);
    }
    const std::string temp = set + ".tmp" + std::to_string(pid);
    for (int i = 0; i < 4000 && !(fs::exists(temp + "/part-00003.dio")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::exists(temp));
    for (int k = 0; k < times; ++k) kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(fs::exists(temp)) << "signal " << sig << " sent " << times << " times";
    EXPECT_FALSE(fs::exists(set));
  }
  // The folder of a process that is gone goes with the next import of OUT.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stale = set + ".tmp" + std::to_string(gone);
  fs::create_directory(stale);
  writeText("s.dioset.tmp" + std::to_string(gone) + "/part-00000.dio", "x");
  const std::string living = set + ".tmp" + std::to_string(getpid());
  fs::create_directory(living);
  std::vector<std::string> args{"import", csv, set, "--shard-size", "1000"};
  args.insert(args.end(), kLabelled.begin(), kLabelled.end());
  ASSERT_EQ(dtio(args).status, 0);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(living));
}

// Shards of zeros (sparse files) whose headers count records of 1000
// words: two of them pass what one file holds.
void writeSparseShard(const std::string &path, int32_t nRecs) {
  DIOHdr h{};
  h.magic = DIO_HDR_MAGIC;
  h.nRecs = nRecs;
  h.nIn = 999;
  h.nOut = 0;
  h.recWords = 1000;
  h.dataOff = 44;
  std::vector<uint8_t> bytes(sizeof h);
  std::memcpy(bytes.data(), &h, sizeof h);
  TempDir::write(path, bytes);
  fs::resize_file(path, sizeof h + static_cast<uintmax_t>(nRecs) * 4000);
}

TEST_F(SetTool, JoinRefusesASetPastTheSingleFileLimitBeforeWriting) {
  fs::create_directory(set);
  writeSparseShard(set + "/part-00000.dio", 400000);
  writeSparseShard(set + "/part-00001.dio", 200000);
  const char *names[] = {"part-00000.dio", "part-00001.dio"};
  ASSERT_EQ(eDIOSetWriteManifest(set.c_str(), names, 2, nullptr, 0), 0);
  clitest::Result r = dtio({"join", set, work.path("j.dio")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dtio: " + set + ": 600000 records of 1000 words would take 2400000044 bytes: a dataset file holds "
                   "at most 2147483647 (2 GiB - 1); the set cannot be joined\n");
  EXPECT_FALSE(fs::exists(work.path("j.dio")));
  EXPECT_TRUE(has(dtio({"info", set}).out, "bytes      2400000088 in the shards")) << dtio({"info", set}).out;
}

TEST_F(SetTool, UsageErrorsAndRefusedOutputsChangeNothing) {
  ASSERT_EQ(dtio({"import", csv, one, "--inputs", "a", "--outputs", "b"}).status, 0);
  fs::create_directory(work.path("plain"));
  const std::string exists = work.path("exists.dioset");
  ASSERT_EQ(dtio({"shard", one, exists, "--shard-size", "1K"}).status, 0);
  const struct {
    std::vector<std::string> args;
    int status;
    const char *says;
  } cases[] = {
      {{"import", csv, set, "--inputs", "a", "--outputs", "b", "--shard-size", "0"}, 2, "--shard-size takes a number"},
      {{"import", csv, set, "--inputs", "a", "--outputs", "b", "--shard-size", "12X"}, 2, "--shard-size takes"},
      {{"import", csv, set, "--inputs", "a", "--outputs", "b", "--shard-size", "-5"}, 2, "--shard-size takes"},
      {{"import", csv, set, "--inputs", "a", "--outputs", "b", "--shard-size", "50"}, 2,
       "--shard-size 50 bytes holds no record: a shard takes 44 header bytes and 12 bytes per record"},
      {{"shard", one, set}, 2, "--shard-size takes"},
      {{"shard", one, set, "--shard-size", "8"}, 2, "holds no record"},
      {{"shard", one}, 2, "missing arguments"},
      {{"join", set}, 2, "missing arguments"},
      {{"join", exists, one}, 1, "exists already (--force replaces it)"},
      {{"join", exists, work.path("plain"), "--force"}, 1, "is a directory"},
      {{"shard", one, exists, "--shard-size", "1K"}, 1, "exists already (--force replaces a set)"},
      {{"shard", one, one, "--shard-size", "1K", "--force"}, 1, "is not a set folder: not replaced"},
      {{"import", csv, work.path("plain"), "--inputs", "a", "--outputs", "b", "--shard-size", "1K", "--force"}, 1,
       "is a folder without manifest.json, not a set: not replaced"},
      {{"info", work.path("plain")}, 1, "-133 the file could not be opened (is a directory)"},
  };
  for (const auto &c : cases) {
    const auto before = clitest::snapshot(work.path(""));
    const auto setBefore = clitest::snapshot(exists);
    clitest::Result r = dtio(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.says;
    EXPECT_TRUE(has(r.err, c.says)) << r.err;
    EXPECT_EQ(clitest::snapshot(work.path("")), before) << c.says;
    EXPECT_EQ(clitest::snapshot(exists), setBefore) << c.says;
  }
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DTIO_TOOL DTIO_TOOL_WITH_FAULTS\n", argv[0]);
    return 2;
  }
  gTool = argv[1];
  gFaulty = argv[2];
  return RUN_ALL_TESTS();
}
