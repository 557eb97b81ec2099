// dtio import run as a program: the CSV dialect it reads, the options it
// refuses, the lists of --split, the paths it must not touch, the files a
// failure or a signal leaves (none), the size limit and the names file.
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

#include "tests/cli/run_tool.h"
#include "tests/support/temp_dir.h"

namespace {

std::string gTool;  // the built tool

namespace fs = std::filesystem;

class Import : public ::testing::Test {
 protected:
  clitest::Result dtio(const std::vector<std::string> &args, const std::string &input = "/dev/null") {
    return clitest::run(gTool, args, scratch, input);
  }
  std::string writeText(const std::string &name, const std::string &text) {
    std::string p = work.path(name);
    TempDir::write(p, std::vector<uint8_t>(text.begin(), text.end()));
    return p;
  }
  // Imports text as CSV into out.dio (removed first) with args after the two paths.
  clitest::Result import(const std::string &text, std::vector<std::string> args) {
    std::error_code ignored;
    fs::remove(out, ignored);
    fs::remove(out + ".json", ignored);
    const std::string csv = writeText("in.csv", text);
    args.insert(args.begin(), {"import", csv, out});
    return dtio(args);
  }
  // The exported rows of out.dio, without the header.
  std::vector<std::string> rows() {
    return clitest::Result::lines(dtio({"export", out}).out);
  }

  TempDir work, scratch;
  const std::string out = work.path("out.dio");
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(Import, ConflictingOrBadOptionsAreUsageErrorsThatWriteNothing) {
  const std::string csv = writeText("a.csv", "a,b,k\n1,2,x\n3,4,y\n");
  const struct {
    std::vector<std::string> options;
    const char *message;
  } cases[] = {
      {{"--inputs", "a", "--outputs", "b", "--label", "k"}, "give either --outputs or --label"},
      {{"--inputs", "a"}, "give either --outputs or --label"},
      {{"--outputs", "b"}, "--inputs is required"},
      {{"--inputs", "a", "--label", "k", "--split", "70/30", "--list-column", "b"}, "either --list-column or --split"},
      {{"--inputs", "a", "--label", "k", "--seed", "3"}, "--seed goes with --split"},
      {{"--inputs", "a", "--label", "k", "--header", "--no-header"}, "either --header or --no-header"},
      {{"--inputs", "a", "--outputs", "b", "--classes", "sorted"}, "--classes goes with --label"},
      {{"--inputs", "a", "--outputs", "b", "--allow-one-class"}, "--allow-one-class goes with --label"},
      {{"--inputs", "a", "--label", "k", "--classes", "random"},
       "--classes takes sorted, first-seen or the class labels"},
      {{"--inputs", "a", "--label", "k", "--classes", "x,,y"}, "--classes: an empty class label"},
      {{"--inputs", "a", "--label", "k", "--classes", "x, y,x"}, "--classes names 'x' twice"},
      {{"--inputs", "a", "--label", "k", "--classes", "x,\"y"}, "--classes: a quote opened at column 2 is not closed"},
      {{"--inputs", "a", "--label", "k", "--classes", "x\ny,z"}, "--classes: one line of labels"},
      {{"--inputs", "a", "--label", "k", "--classes", ""}, "--classes takes sorted, first-seen or the class labels"},
      {{"--inputs", "a", "--label", "k", "--classes", ",", "--allow-one-class"}, "--classes: an empty class label"},
      {{"--inputs", "a", "--label", "k", "--split", "70/40"}, "70/40 adds up to 110"},
      {{"--inputs", "a", "--label", "k", "--split", "50/50/50"}, "50/50/50 adds up to 150"},
      {{"--inputs", "a", "--label", "k", "--split", "60/30"}, "60/30 adds up to 90"},
      {{"--inputs", "a", "--label", "k", "--split", "100"}, "--split takes two or three proportions"},
      {{"--inputs", "a", "--label", "k", "--delimiter", "|"}, "--delimiter takes ',', ';' or tab"},
      {{"--inputs", "a", "--label", "k", "--tag", "x"}, "--tag takes a 32-bit integer"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"import", csv, out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto before = clitest::snapshot(work.path(""));
    clitest::Result r = dtio(args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_TRUE(has(r.err, c.message) && has(r.err, "dtio import:")) << r.err;
    EXPECT_EQ(clitest::snapshot(work.path("")), before) << c.message;
  }
}

// The dialect: quotes, line ends, the byte-order mark, the delimiter.  Each
// case imports with a label column k and tells the class labels found (from
// the note) or the one failure line.
TEST_F(Import, ReadsTheCsvDialectAndNamesTheLineOfEachFault) {
  using namespace std::string_literals;
  const struct {
    std::string csv;
    std::vector<std::string> options;
    const char *expect;  // in stderr
    int status;
  } cases[] = {
      {"x,k\n1,\"a\"\"b\"\n2,c\n", {}, "0 a\"b, 1 c", 0},                      // a doubled quote
      {"x,k\n1,  \"p,q\"  \n2,c\n", {}, "0 p,q, 1 c", 0},                      // blanks around a quote
      {"x,k\n1,\"a\"b\n2,c\n", {}, "in.csv:2: text after the closing quote in column 2", 1},
      {"x,k\n1,\"a\n", {}, "in.csv:2: a quote opened at column 2 is not closed", 1},
      {"x,k\n1,\"a\nb\"\nzz,c\n", {}, "in.csv:4: column 1 (x): 'zz' is not a number", 1},  // a line end in quotes
      {"x,k\r1,a\rzz,b\r", {}, "in.csv:3: column 1 (x): 'zz'", 1},                          // CR alone
      {"x,k\r\n1,a\r\n\r\nzz,b\r\n", {}, "in.csv:4: column 1 (x): 'zz'", 1},                // CR LF, a blank line
      {"\xEF\xBB\xBFx,k\n1,a\n2,b\n", {}, "0 a, 1 b", 0},                        // a BOM before a named header
      {"x;k;z,w\n1;a;2,3\n3;c\n", {}, "in.csv:3: 2 fields, the first row has 3", 1},  // ';' outnumbers ','
      {"x\tk\ty,z\n1\ta\t2,3\n4\tb\t5\n", {}, "0 a, 1 b", 0},                  // tab outnumbers ','
      {"x,k,z;w;v\n1,a,b;c;d\n2,c,e;f;g\n", {}, "0 a, 1 c", 0},                // equal counts: comma
      {"x;k\n1;a\n2;b\n", {"--delimiter", ","}, "the delimiter was taken to be ',', but the header holds ';'", 1},
      {"x,x,k\n1,2,a\n", {}, "the header names two columns 'x' (1 and 2): select them by number", 1},
      {"x,k\n1\0009,a\n2,b\n"s, {}, "in.csv:2: column 1 (x): '1\\x009' is not a number", 1},
      {"x,k\n1e40,a\n2,b\n", {}, "in.csv:2: column 1 (x): '1e40' is out of float32 range", 1},
      {"x,k\n-3.5e38,a\n2,b\n", {}, "'-3.5e38' is out of float32 range", 1},
      {"x,k\ninf,a\n2,b\n", {}, "'inf' is not a number", 1},
      {"x,k\n0x10,a\n2,b\n", {}, "'0x10' is not a number", 1},
      {"x,k\n1,a\n", {}, "column 2 (k) has one class only ('a'): set-up refuses such a dataset (-167)", 1},
      {"x,k\n1,a\n", {"--allow-one-class"}, "1 class (output slot, label): 0 a", 0},
      {"x,k\n1,b\n2,a\n3,c\n", {"--classes", "sorted"}, "0 a, 1 b, 2 c", 0},
      {"NA,cat\n1,b\n2,a\n", {"--inputs", "1", "--label", "2"}, "in.csv: line 1 taken as the header (no field", 0},
      {"1,b\n2,a\n3,c\n", {"--inputs", "1", "--label", "2", "--header"}, "line 1 taken as the header (--header)", 0},
  };
  int i = 0;
  for (const auto &c : cases) {
    std::vector<std::string> options = c.options;
    if (std::find(options.begin(), options.end(), "--inputs") == options.end())
      options.insert(options.end(), {"--inputs", "x", "--label", "k"});
    clitest::Result r = import(c.csv, options);
    EXPECT_EQ(r.status, c.status) << i << ": " << r.err;
    EXPECT_TRUE(has(r.err, c.expect)) << i << ": " << r.err;
    EXPECT_EQ(fs::exists(out), c.status == 0) << i;
    ++i;
  }
}

// --classes a,b,c: the classes in the order given, whatever the file's; a
// label the list lacks is refused with its line, a class the file lacks is
// noted and keeps its slot.  Labels holding a comma or a quote are quoted,
// as in the CSV.
TEST_F(Import, AnExplicitClassOrderGivesTheSlots) {
  const std::string csv = "x,k\n1,b\n2, c \n3,\"a,1\"\n4,b\n";
  clitest::Result r = import(csv, {"--inputs", "x", "--label", "k", "--classes", "c,\"a,1\", b ,d"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "4 classes (output slot, label): 0 c, 1 a,1, 2 b, 3 d")) << r.err;
  EXPECT_TRUE(has(r.err, "in.csv: class 'd' of --classes is in no row")) << r.err;
  EXPECT_EQ(rows(), (std::vector<std::string>{"1,1,0,0,1,0", "1,2,1,0,0,0", "1,3,0,1,0,0", "1,4,0,0,1,0"}));
  EXPECT_TRUE(has(clitest::slurp(out + ".json"), "\"classes\": [\"c\", \"a,1\", \"b\", \"d\"]"));
  // Every label of the file listed: no note; one class alone with --allow-one-class.
  r = import(csv, {"--inputs", "x", "--label", "k", "--classes", "b,\"a,1\",c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(has(r.err, "is in no row")) << r.err;
  r = import("x,k\n1,a\n2,a\n", {"--inputs", "x", "--label", "k", "--classes", "a", "--allow-one-class"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = import("x,k\n1,a\n", {"--inputs", "x", "--label", "k", "--classes", "\"a\""});  // one quoted: a list
  EXPECT_TRUE(has(r.err, "has one class only ('a')")) << r.err;
  // A label not in the list: the line and the label, nothing written.
  auto before = clitest::snapshot(work.path(""));
  r = import("x,k\n1,a\n2,b\n3,e\x01\n", {"--inputs", "x", "--label", "k", "--classes", "a,b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "in.csv:4: column 2 (k): class label 'e\\x01' is not one of --classes")) << r.err;
  before.erase("in.csv");
  auto after = clitest::snapshot(work.path(""));
  after.erase("in.csv");
  EXPECT_EQ(after, before);
}

TEST_F(Import, ValuesRoundToTheNearestFloat32BelowTheRangeToo) {
  // 1e-40 is subnormal, 1e-50 and -1e-50 round to 0 and -0, 3.4028235e38 is
  // the largest float32; a plus sign and blanks are allowed.
  ASSERT_EQ(import("a,b\n1e-40,1e-50\n -1e-50 ,+3.4028235e38\n", {"--inputs", "a", "--outputs", "b"}).status, 0);
  std::vector<std::string> r = rows();
  ASSERT_EQ(r.size(), 2u);
  auto bits = [](const std::string &s) {
    float f = std::strtof(s.c_str(), nullptr);
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
  };
  const size_t comma = r[0].find(','), comma2 = r[0].find(',', comma + 1);
  EXPECT_EQ(bits(r[0].substr(comma + 1, comma2 - comma - 1)), bits("1e-40"));
  EXPECT_EQ(bits(r[0].substr(comma2 + 1)), 0u);
  EXPECT_EQ(bits(r[1].substr(r[1].find(',') + 1, r[1].rfind(',') - r[1].find(',') - 1)), 0x80000000u);
  EXPECT_EQ(bits(r[1].substr(r[1].rfind(',') + 1)), 0x7F7FFFFFu);
}

TEST_F(Import, SplitGivesExactCountsWithLeftoversToTheLargestRemainders) {
  const struct {
    int rows;
    const char *split, *lists;
  } cases[] = {
      {10, "34/33/33", "lists 4/3/3"},  // 3.4/3.3/3.3: the one left over to list 0
      {10, "30/33/37", "lists 3/3/4"},  // 3/3.3/3.7
      {7, "50/50", "lists 4/3/0"},      // 3.5/3.5: the first among equals
      {3, "0/0/100", "lists 0/0/3"},
      {1, "33/33/34", "lists 0/0/1"},
  };
  for (const auto &c : cases) {
    std::string text = "x,y\n";
    for (int r = 0; r < c.rows; ++r) text += std::to_string(r) + ",0.5\n";
    clitest::Result r = import(text, {"--inputs", "x", "--outputs", "y", "--split", c.split, "--seed", "9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, c.lists)) << c.split << ": " << r.err;
    // The header's counters agree with the note.
    std::string counts = std::string(c.lists).substr(6);
    std::replace(counts.begin(), counts.end(), '/', ' ');
    clitest::Result info = dtio({"info", out});
    EXPECT_TRUE(has(info.out, "nSet       " + counts + " ")) << info.out;
  }
  // Another seed picks other rows, with the same counts.
  std::string text = "x,y\n";
  for (int r = 0; r < 40; ++r) text += std::to_string(r) + ",0.5\n";
  ASSERT_EQ(import(text, {"--inputs", "x", "--outputs", "y", "--split", "50/50", "--seed", "1"}).status, 0);
  std::vector<std::string> a = rows();
  ASSERT_EQ(import(text, {"--inputs", "x", "--outputs", "y", "--split", "50/50", "--seed", "2"}).status, 0);
  EXPECT_NE(rows(), a);
}

TEST_F(Import, OddPathsAreRefusedOrReadAsTheyShouldBe) {
  const std::string csv = writeText("a.csv", "a,k\n1,x\n2,y\n");
  const std::vector<std::string> options{"--inputs", "a", "--label", "k"};
  auto importTo = [&](const std::string &from, const std::string &to, std::vector<std::string> extra = {},
                      const std::string &input = "/dev/null") {
    std::vector<std::string> args{"import", from, to};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return dtio(args, input);
  };
  // A FIFO would block: refused at once.
  const std::string fifo = work.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  clitest::Result r = importTo(fifo, work.path("f.dio"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "not a regular file (give '-' to read standard input)")) << r.err;
  // '-' reads standard input.
  r = importTo("-", work.path("stdin.dio"), {}, csv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(clitest::Result::lines(dtio({"export", work.path("stdin.dio")}).out).size(), 2u);
  // An empty directory at OUT stays, --force or not.
  const std::string dir = work.path("dir.dio");
  fs::create_directory(dir);
  r = importTo(csv, dir, {"--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "is a directory")) << r.err;
  EXPECT_TRUE(fs::is_directory(dir));
  // A symbolic link that leads nowhere is there: replaced only with --force,
  // which replaces the link, not a file where it leads.
  const std::string link = work.path("link.dio");
  fs::create_symlink(work.path("nowhere"), link);
  r = importTo(csv, link);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "exists already (--force replaces it)")) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  r = importTo(csv, link, {"--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(work.path("nowhere")));
  // A long bad field is cut in the message.
  const std::string longField = writeText("long.csv", "a,k\n" + std::string(100000, '7') + "x,y\n2,z\n");
  r = importTo(longField, work.path("long.dio"));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "'" + std::string(40, '7') + "...' is not a number")) << r.err.substr(0, 300);
  EXPECT_LT(r.err.size(), 400u);
}

TEST_F(Import, FailuresToCreateOrWriteSayWhyAndLeaveNoFile) {
  std::string text = "a,b\n";
  for (int r = 0; r < 5000; ++r) text += std::to_string(r) + ",0.25\n";
  const std::string csv = writeText("a.csv", text);
  // No folder to create OUT in.
  clitest::Result r = dtio({"import", csv, work.path("missing/out.dio"), "--inputs", "a", "--outputs", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, ".tmp") && has(r.err, ": cannot be created: No such file or directory")) << r.err;
  // Writes past a file-size limit fail with the system's reason (SIGXFSZ
  // ignored, so that the write returns EFBIG).
  auto before = clitest::snapshot(work.path(""));
  r = clitest::run("/bin/sh",
                   {"-c", "trap '' XFSZ; ulimit -f 40; exec \"$0\" import \"$1\" \"$2\" --inputs a --outputs b",
                    gTool, csv, out},
                   scratch);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(has(r.err, "-132") && has(r.err, "File too large")) << r.err;
  EXPECT_EQ(clitest::snapshot(work.path("")), before);  // neither OUT nor a temporary
}

TEST_F(Import, ASignalRemovesTheTemporaryFileAndLaterImportsRemoveStaleOnes) {
  std::string text = "a,b,c,d\n";
  for (int r = 0; r < 400000; ++r) text += std::to_string(r) + ",0.25,1e-3,-7\n";
  const std::string csv = writeText("big.csv", text);
  for (int sig : {SIGINT, SIGTERM}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      freopen("/dev/null", "w", stderr);
      execl(gTool.c_str(), gTool.c_str(), "import", csv.c_str(), out.c_str(), "--inputs", "1-3", "--outputs", "4",
            static_cast<char *>(nullptr));
      _exit(127);
    }
    // Wait until the temporary file is being written.
    const std::string temp = out + ".tmp" + std::to_string(pid);
    for (int i = 0; i < 4000 && !(fs::exists(temp) && fs::file_size(temp) > 1000); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(fs::exists(temp));
    kill(pid, sig);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(out));
  }
  // A temporary file of a process that is gone is removed by the next
  // import of the same OUT; one of a living process (this one) is kept.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string stale = writeText("out.dio.tmp" + std::to_string(gone), "x");
  const std::string staleNames = writeText("out.dio.json.tmp" + std::to_string(gone), "x");
  const std::string living = writeText("out.dio.tmp" + std::to_string(getpid()), "x");
  const std::string other = writeText("other.dio.tmp" + std::to_string(gone), "x");
  // Names that only begin like a temporary file's are no temporary files.
  std::vector<std::string> alike;
  const std::vector<std::string> suffixes = {"", "x", "-1", "1x", std::string(19, '9'), std::string(40, '7')};
  for (const std::string &suffix : suffixes)
    alike.push_back(writeText("out.dio.tmp" + suffix, "x"));
  alike.push_back(writeText("out.dio.json.tmp", "x"));
  clitest::Result r = import("a,k\n1,x\n2,y\n", {"--inputs", "a", "--label", "k"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(staleNames));
  EXPECT_TRUE(fs::exists(living));
  EXPECT_TRUE(fs::exists(other));
  for (const std::string &p : alike) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(Import, ADatasetPastTheSizeLimitIsRefusedBeforeWriting) {
  // 30,000 classes make 30,000 records of 30,002 words: 3.6 GB.
  std::string text = "a,k\n";
  for (int r = 0; r < 30000; ++r) text += std::to_string(r) + ",c" + std::to_string(r) + "\n";
  auto before = clitest::snapshot(work.path(""));
  clitest::Result r = import(text, {"--inputs", "a", "--label", "k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "30000 records of 30002 words (1 input, 30000 classes) would take 3600240044 bytes") &&
              has(r.err, "at most 2147483647"))
      << r.err;
  before.erase("in.csv");
  auto after = clitest::snapshot(work.path(""));
  after.erase("in.csv");
  EXPECT_EQ(after, before);
}

TEST_F(Import, TheNamesFileFollowsTheDatasetAndIsShown) {
  ASSERT_EQ(import("w,h,kind\n1,2,cobalt\n3,4,amber\n5,6,cobalt\n", {"--inputs", "w-h", "--label", "kind"}).status, 0);
  const std::string names = clitest::slurp(out + ".json");
  EXPECT_TRUE(has(names, "\"nIn\": 2, \"nOut\": 2, \"nRecs\": 3")) << names;
  EXPECT_TRUE(has(names, "\"classes\": [\"cobalt\", \"amber\"]")) << names;
  EXPECT_TRUE(has(dtio({"info", out}).out, "label      kind, classes by slot: cobalt, amber"));
  EXPECT_TRUE(has(dtio({"stats", out}).out, "count 2 (cobalt)"));
  EXPECT_EQ(clitest::Result::lines(dtio({"export", out, "--header"}).out)[0], "flags,w,h,cobalt,amber");
  // Names of another shape are ignored: the dataset is shown by numbers.
  const std::string other = work.path("other.dio");
  ASSERT_EQ(dtio({"import", writeText("o.csv", "1,2\n3,4\n"), other, "--inputs", "1", "--outputs", "2"}).status, 0);
  fs::copy_file(out + ".json", other + ".json", fs::copy_options::overwrite_existing);
  EXPECT_TRUE(has(dtio({"info", other}).out, "describes another dataset")) << dtio({"info", other}).out;
  EXPECT_EQ(clitest::Result::lines(dtio({"export", other, "--header"}).out)[0], "flags,in1,out1");
  // A failed import leaves the dataset before it and its names.
  auto before = clitest::snapshot(work.path(""));
  EXPECT_EQ(dtio({"import", writeText("bad.csv", "w,h,kind\n1,zz,cobalt\n"), out, "--force", "--inputs", "w-h",
                  "--label", "kind"})
                .status,
            1);
  before.erase("bad.csv");
  auto after = clitest::snapshot(work.path(""));
  after.erase("bad.csv");
  EXPECT_EQ(after, before);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DTIO_TOOL\n", argv[0]);
    return 2;
  }
  gTool = argv[1];
  return RUN_ALL_TESTS();
}
