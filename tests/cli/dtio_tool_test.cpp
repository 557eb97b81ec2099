// The dtio tool, run as a program: each subcommand on the shipped sample, the
// same failures handled the same way everywhere, exact import/export, and the
// repair of a dataset whose writer died before closing it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "dtio/dtio.h"
#include "tests/cli/run_tool.h"
#include "tests/support/dataset.h"
#include "tests/support/temp_dir.h"

namespace {

// Filled by main from the command line before the tests start; empty until then, so no static
// initialiser may use it or gSample.
std::string gTool;    // the built tool
std::string gSample;  // examples/sample.csv

// With these options a record is one flag word, four inputs and one output for each of the three
// kinds: 8 words, or 32 bytes. The expected counts and offsets in several tests rest on that size.
const char *const kSampleImport[] = {"--inputs", "1-4", "--label", "kind", "--list-column", "list"};

// Each test gets its own directories and a fresh import of the sample, so a test may add files or
// damage copies without affecting another.
class DtioTool : public ::testing::Test {
 protected:
  void SetUp() override {
    sample = work.path("sample.dio");
    std::vector<std::string> args{"import", gSample, sample};
    args.insert(args.end(), std::begin(kSampleImport), std::end(kSampleImport));
    clitest::Result r = dtio(args);
    // A fatal failure here makes GoogleTest skip the test body, so a broken import shows up once
    // as such and not as a string of odd follow-on failures.
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The runner gets scratch and not work, so whatever it puts there cannot show up in the
  // snapshots of work that prove a command wrote nothing.
  clitest::Result dtio(const std::vector<std::string> &args) { return clitest::run(gTool, args, scratch); }

  std::string writeText(const std::string &name, const std::string &text) {
    std::string p = work.path(name);
    std::vector<uint8_t> bytes(text.begin(), text.end());
    TempDir::write(p, bytes);
    return p;
  }

  TempDir work, scratch;
  std::string sample;
};

// Keeps empty fields, so "a,,b" gives three and an empty string gives one empty field. It knows
// nothing of quotes, so use it only on lines without quoted separators.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> v;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    v.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return v;
    start = at + 1;
  }
}

// strtof rounds the decimal text straight to float32, without a detour through double that could
// round twice. It stops at the first character that is not part of the number, such as a trailing
// carriage return.
float toFloat(const std::string &s) { return std::strtof(s.c_str(), nullptr); }

// Comparing bits is stricter than comparing floats: 0 and -0 are equal as floats, but their bit
// patterns differ.
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// The output without the set-up line, which names the mode.
std::string findings(const std::string &statsOut) {
  // Without a newline find gives npos, npos + 1 wraps to 0, and the whole text is returned.
  return statsOut.substr(statsOut.find('\n') + 1);
}

TEST_F(DtioTool, HelpAndUsageErrors) {
  for (const char *cmd : {"info", "check", "repair", "import", "export", "stats", "draw"}) {
    clitest::Result r = dtio({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    // rfind with position 0 can match only at the start, so this is a "starts with" test. The same
    // idiom is used further down.
    EXPECT_EQ(r.out.rfind(std::string("usage: dtio ") + cmd, 0), 0u) << cmd << ": " << r.out;
  }
  clitest::Result top = dtio({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("repair"), std::string::npos);
  EXPECT_EQ(dtio({}).status, 2);

  // Status 2 is for a command line that is wrong in itself: unknown words, a missing or surplus
  // argument, options that exclude or need one another, values out of range. Commands that are
  // well formed but fail on their data give 1, as the later tests check.
  const std::vector<std::vector<std::string>> usageErrors = {
      {"frobnicate"},
      {"info"},
      {"info", sample, "extra"},
      {"info", sample, "--bogus"},
      {"import", gSample, "out.dio", "--label", "kind"},
      {"import", gSample, "out.dio", "--inputs", "1-4", "--outputs", "1", "--label", "kind"},
      {"import", gSample, "out.dio", "--inputs", "1-4", "--label", "kind", "--split", "70/x"},
      {"import", gSample, "out.dio", "--inputs", "1-4", "--label", "kind", "--seed", "3"},
      {"export", sample, "--list", "4"},
      {"stats", sample, "--file", "--memory"},
      {"stats", sample, "--packed", "5"},
      {"draw", sample, "--list", "0"},
      {"draw", sample, "--list", "7", "--count", "3"},
      {"draw", sample, "--list", "0", "--count", "-1"},
  };
  auto before = clitest::snapshot(work.path(""));
  for (const auto &args : usageErrors) {
    clitest::Result r = dtio(args);
    // The subcommand and its last argument are enough to tell the cases apart in a failure
    // message; a lone argument is not shown twice.
    std::string shown = args[0] + (args.size() > 1 ? " " + args.back() : "");
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(clitest::Result::lines(r.err).size(), 1u) << shown << ": " << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(clitest::snapshot(work.path("")), before);
}

TEST_F(DtioTool, EverySubcommandWorksOnTheSample) {
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // in stdout
  };
  const std::string copy = work.path("copy.dio"), csv = work.path("exported.csv");
  // The counts come from the sample: 210 + 45 + 45 = 300 records, and the fourth nSet value, 255,
  // equals the first two lists together. The import stands last and selects its columns by a name
  // range and a number, where the fixture used a number range and a name.
  const std::vector<Case> cases = {
      {{"info", sample}, "nRecs      300"},
      {{"info", sample, "--json"}, "\"nSet\": [210, 45, 45, 255]"},
      {{"check", sample}, "consistent: 300 records of 8 words, lists 210/45/45"},
      {{"repair", sample}, "nothing to repair"},
      {{"stats", sample}, "classes yes, probabilities yes, one-hot yes, statistics yes"},
      {{"stats", sample, "--json"}, "\"onehot\": true"},
      {{"export", sample, "--header"}, "flags,width,height,depth,weight,cobalt,amber,basalt\n"},  // the names import kept
      {{"draw", sample, "--list", "2", "--count", "3"}, "\n"},
      {{"import", gSample, copy, "--inputs", "width-weight", "--label", "5", "--split", "70/15/15"}, ""},
  };
  for (const Case &c : cases) {
    clitest::Result r = dtio(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    // An empty expectation is found at position 0 in any output, so for import only the exit
    // status counts here.
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args[0] << ": " << r.out;
    // Import reports its classes on stderr even when it succeeds; the other subcommands must keep
    // stderr empty on success.
    if (c.args[0] != "import") {
      EXPECT_EQ(r.err, "") << c.args[0];
    }
  }
  // The classes in order of first appearance, reported on stderr.
  clitest::Result again = dtio({"import", gSample, copy, "--force", "--inputs", "1-4", "--label", "kind"});
  // The loop above has already created copy.dio, which is why this second import passes --force.
  EXPECT_NE(again.err.find("3 classes (output slot, label): 0 cobalt, 1 amber, 2 basalt"), std::string::npos)
      << again.err;
}

TEST_F(DtioTool, SetUpModesAgreeAndClassesCountListsZeroAndOne) {
  clitest::Result memory = dtio({"stats", sample});
  ASSERT_EQ(memory.status, 0) << memory.err;
  // The first element spells out its type because the type of the braced range is deduced from it;
  // the second, a bare list of two strings, is then converted to that type.
  for (std::vector<std::string> mode : {std::vector<std::string>{"--file"}, {"--packed", "2-3"}}) {
    std::vector<std::string> args{"stats", sample};
    args.insert(args.end(), mode.begin(), mode.end());
    clitest::Result other = dtio(args);
    ASSERT_EQ(other.status, 0) << other.err;
    // Only the first line may differ between modes, so everything after it is compared as text.
    EXPECT_EQ(findings(other.out), findings(memory.out)) << mode[0];
  }
  // 210 + 45 records in lists 0 and 1, split over three one-hot classes.
  int total = 0;
  // Adds up the numbers after the last "count " on each line that starts with "class "; the 6
  // skips that word and its blank.
  for (const std::string &line : clitest::Result::lines(memory.out))
    if (line.rfind("class ", 0) == 0) total += std::atoi(line.substr(line.rfind("count ") + 6).c_str());
  // The 45 records of list 2 must stay out of the class counts; with them the total would be 300.
  EXPECT_EQ(total, 255);
}

// A NaN output: no classes, the mean shown as a NaN and said so, weight 1.
TEST_F(DtioTool, StatsSayWhenAMeanIsNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<testdata::Rec> recs;
  for (uint32_t r = 0; r < 6; ++r) recs.push_back({1u, {r}, {r % 2 ? 1.0f : 0.0f, r == 3 ? nan : 0.5f}});
  const std::string path = work.path("nan.dio");
  TempDir::write(path, testdata::fileWith(testdata::headerFor(1, 2, recs), recs));
  clitest::Result text = dtio({"stats", path}), json = dtio({"stats", path, "--json"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("classes no, probabilities no, one-hot no, statistics yes\n"
                          "note        an output of lists 0 and 1 holds a NaN: its mean is NaN, its weight 1\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n1           nan           0.5           0.5           1\n"), std::string::npos) << text.out;
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"statistics\": true, \"nanMean\": true}"), std::string::npos) << json.out;
  EXPECT_EQ(dtio({"stats", sample}).out.find("holds a NaN"), std::string::npos);
}

TEST_F(DtioTool, DrawHandsOutTheListsIds) {
  // List 1 in file order, to its end: the IDs whose records carry bit 0x2.
  clitest::Result exported = dtio({"export", sample});
  ASSERT_EQ(exported.status, 0);
  std::vector<std::string> list1;
  std::vector<std::string> rows = clitest::Result::lines(exported.out);
  // Export without --header prints one row per record in file order, so the row index is the
  // record ID. The first field is the flag word, and bit 0x2 marks list 1.
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::atoi(split(rows[i], ',')[0].c_str()) & 2) list1.push_back(std::to_string(i));
  // Asks for 50 IDs from a list of 45, so that --no-wrap has to stop the draw. Running out is
  // reported on stderr but still counts as success.
  clitest::Result r = dtio({"draw", sample, "--list", "1", "--count", "50", "--no-wrap"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(clitest::Result::lines(r.out), list1);
  EXPECT_NE(r.err.find("end of list 1 after 45 IDs"), std::string::npos) << r.err;

  // Two epochs of list 0: the first in file order, the second reshuffled by
  // the wrap, the same for the same seed and a permutation of the first.
  auto epochs = [&](const char *seed) {
    // 420 is twice the 210 records of list 0, so the draw passes the end of the list exactly once.
    return clitest::Result::lines(dtio({"draw", sample, "--list", "0", "--count", "420", "--seed", seed}).out);
  };
  std::vector<std::string> a = epochs("5"), b = epochs("5"), c = epochs("6");
  ASSERT_EQ(a.size(), 420u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::vector<std::string> first(a.begin(), a.begin() + 210), second(a.begin() + 210, a.end());
  EXPECT_NE(first, second);
  // Equal sets alone would allow repeats. Together with the next check, that the first 210 IDs are
  // all different, they prove that the second 210 hold each ID exactly once too.
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), std::set<std::string>(second.begin(), second.end()));
  EXPECT_EQ(first.size(), std::set<std::string>(first.begin(), first.end()).size());
}

TEST_F(DtioTool, ImportThenExportGivesTheCsvsNumbersExactly) {
  // The sample: inputs as written, one-hot outputs in order of first
  // appearance, list names as flag words.
  clitest::Result r = dtio({"export", sample});
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> csv = clitest::Result::lines(clitest::slurp(gSample));
  std::vector<std::string> out = clitest::Result::lines(r.out);
  // The CSV has one line more than the export, its header row; hence csv[i + 1] against out[i]
  // below.
  ASSERT_EQ(out.size() + 1, csv.size());
  std::vector<std::string> classes;
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<std::string> in = split(csv[i + 1], ','), got = split(out[i], ',');
    ASSERT_EQ(got.size(), 8u);
    // The list names map to one bit each: train 1, validate 2, and the remaining name 4.
    EXPECT_EQ(got[0], in[5] == "train" ? "1" : in[5] == "validate" ? "2" : "4") << i;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(bitsOf(toFloat(got[1 + k])), bitsOf(toFloat(in[k]))) << i;
    // Rebuilds the class numbering independently of the tool: a label not seen before gets the
    // next free slot. Cobalt comes first and takes slot 0, so its rows must end in 1,0,0.
    size_t cls = std::find(classes.begin(), classes.end(), in[4]) - classes.begin();
    if (cls == classes.size()) classes.push_back(in[4]);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(got[5 + k], k == cls ? "1" : "0") << i;
  }

  // Awkward numbers, semicolons, no header row, flag words in a column: the
  // export reads back to the same bits, and importing the export again gives
  // the same file byte for byte.
  const std::string awkward = writeText("awkward.csv",
                                        "3;0.1;-2.5e-7;123456.789;1\n"
                                        "0;-0;3.4028235e38;1e-40;-7\n"
                                        "5;16777217;0.333333343;-1.17549435e-38;0.5\r\n"
                                        "\n"
                                        "2;1;2;3;4\n");
  // The numbers above test the limits of float32: 3.4028235e38 is the largest finite value, 1e-40
  // is subnormal, and 16777217 is 2^24 + 1, which has no float32 of its own and rounds to
  // 16777216. The flag words include 0, with no list bit set, and 3, with two.
  const std::string ds = work.path("awkward.dio"), back = work.path("back.dio");
  ASSERT_EQ(dtio({"import", awkward, ds, "--inputs", "2-4", "--outputs", "5", "--list-column", "1"}).status, 0);
  clitest::Result e = dtio({"export", ds, "--header"});
  ASSERT_EQ(e.status, 0);
  std::vector<std::string> src = clitest::Result::lines(clitest::slurp(awkward));
  // Import skips blank lines, so they are dropped here as well to keep source rows and exported
  // rows in step.
  src.erase(std::remove_if(src.begin(), src.end(), [](const std::string &l) { return l.empty(); }), src.end());
  std::vector<std::string> exp = clitest::Result::lines(e.out);
  ASSERT_EQ(exp.size(), src.size() + 1);
  // Without a header row there are no names to keep, so the export numbers the columns itself. The
  // import further down relies on these very names.
  EXPECT_EQ(exp[0], "flags,in1,in2,in3,out1");
  for (size_t i = 0; i < src.size(); ++i) {
    std::vector<std::string> a = split(src[i], ';'), b = split(exp[i + 1], ',');
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(b[0], a[0]);
    // Values are compared by bits and not as text, since the export may write the same float
    // differently: 16777217 need not come back with those digits.
    for (size_t k = 1; k < a.size(); ++k) EXPECT_EQ(bitsOf(toFloat(b[k])), bitsOf(toFloat(a[k]))) << exp[i + 1];
  }
  EXPECT_EQ(split(exp[1], ',')[1], "0.1");  // the fewest digits that read back
  const std::string reexported = writeText("reexported.csv", e.out);
  ASSERT_EQ(dtio({"import", reexported, back, "--inputs", "in1-in3", "--outputs", "out1", "--list-column", "flags"})
                .status, 0);
  // Equality covers the header as well as the records, so nothing in a dataset may depend on its
  // path, on the delimiter or on how a number was spelled.
  EXPECT_EQ(clitest::slurp(back), clitest::slurp(ds));
}

TEST_F(DtioTool, DelimitersQuotesAndHeaderRowsGiveTheSameDataset) {
  // Each form holds the same two records. They vary the delimiter, quoting, blanks before a
  // number, line ends, the header row and a UTF-8 byte order mark. That mark is a separate literal
  // because a and b are hex digits, which the compiler would otherwise read as part of the \xBF
  // escape.
  const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
      {"a,b,kind\n1,2,x\n3,4,\"y\"\n", {}},
      {"1;2;x\n3;4;y\n", {}},
      {"\"a\"\t\"b\"\t\"kind\"\n1\t2\t\"x\"\n3\t 4\ty\n", {}},
      {"1,2,x\n3,4,y\n", {"--no-header"}},
      {"\xEF\xBB\xBF" "a,b,kind\r\n1,2,x\r\n3,4,y\r\n", {"--header", "--delimiter", ","}},
  };
  std::string reference;
  for (size_t i = 0; i < forms.size(); ++i) {
    std::string csv = writeText("form" + std::to_string(i) + ".csv", forms[i].first);
    std::string ds = work.path("form" + std::to_string(i) + ".dio");
    std::vector<std::string> args{"import", csv, ds, "--inputs", "1-2", "--label", "3"};
    args.insert(args.end(), forms[i].second.begin(), forms[i].second.end());
    clitest::Result r = dtio(args);
    ASSERT_EQ(r.status, 0) << i << ": " << r.err;
    std::string bytes = clitest::slurp(ds);
    // The first form sets the reference, so its own comparison is trivially true; the others are
    // measured against it.
    if (i == 0) reference = bytes;
    EXPECT_EQ(bytes, reference) << i;
  }
  // A 44-byte header, then two records of 4-byte words: one flag, two inputs and two one-hot
  // outputs for x and y. That makes 44 + 2 * 4 * 5 = 84 bytes.
  EXPECT_EQ(reference.size(), 44u + 2 * 4 * (1 + 2 + 2));
}

TEST_F(DtioTool, SplitIsExactAndFollowsTheSeed) {
  // 70/15/15 of 300 records is exactly 210/45/45 whatever the seed. The seed decides only which
  // record goes where, so the checks below compare whole files.
  auto importSplit = [&](const std::string &name, const char *seed) {
    std::string ds = work.path(name);
    clitest::Result r =
        dtio({"import", gSample, ds, "--inputs", "1-4", "--label", "kind", "--split", "70/15/15", "--seed", seed});
    EXPECT_NE(r.err.find("lists 210/45/45"), std::string::npos) << r.err;
    return clitest::slurp(ds);
  };
  std::string a = importSplit("a.dio", "3"), b = importSplit("b.dio", "3"), c = importSplit("c.dio", "4");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

// Every command that reads a dataset, given a file that is not one.
TEST_F(DtioTool, FailuresAreOneLineAndWriteNothing) {
  std::vector<uint8_t> bytes = TempDir::read(sample);
  const std::string truncated = work.path("truncated.dio");
  // The header still counts 300 records, but the file ends after 100 whole ones of 32 bytes and 12
  // bytes of the next: 44 + 3200 + 12 = 3256 bytes.
  TempDir::write(truncated, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 44 + 32 * 100 + 12));
  const std::string tiny = work.path("tiny.dio");
  // 20 bytes is less than the 44-byte header, so reading falls short before any content can be
  // judged. The text and CSV files below are longer than 44 bytes, so they are refused for what
  // they contain.
  TempDir::write(tiny, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20));
  const std::string missing = work.path("missing.dio");
  const std::string text = writeText("notes.txt", "this is a text file of more than forty-four bytes, not a dataset\n");
  const std::string badCsv = writeText("bad.csv",
                                       "width,height,depth,weight,kind,list\n"
                                       "1,2,3,4,amber,train\n"
                                       "1,x,3,4,amber,train\n");

  struct Input {
    std::string path, expect;  // expect: in the message, for every reading command
  };
  // The truncated file has no common text because its message depends on the command; it is
  // checked separately below.
  const std::vector<Input> inputs = {
      {missing, "-133 the file could not be opened"},
      {tiny, "-131 read failed or came up short"},
      {text, "not a dataset"},
      {badCsv, "not a dataset"},
      {truncated, ""},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"info", "--json"}, {"check"}, {"repair"}, {"export"}, {"stats"}, {"stats", "--file"},
      {"draw", "--list", "0", "--count", "5"},
  };
  for (const Input &in : inputs) {
    for (const auto &cmd : commands) {
      auto before = clitest::snapshot(work.path(""));
      // The path goes straight after the subcommand, ahead of the command's options.
      std::vector<std::string> args{cmd[0], in.path};
      args.insert(args.end(), cmd.begin() + 1, cmd.end());
      clitest::Result r = dtio(args);
      std::string shown = cmd[0] + " " + in.path;
      EXPECT_EQ(r.status, 1) << shown;
      std::vector<std::string> lines = clitest::Result::lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << shown << ": " << r.err;
      EXPECT_EQ(lines[0].rfind("dtio: " + in.path + ": ", 0), 0u) << lines[0];
      // check lists its problems on stdout, under one summary line.
      const std::string &said = cmd[0] == "check" && in.path != missing && in.path != tiny ? r.out : lines[0];
      EXPECT_NE(said.find(in.expect), std::string::npos) << shown << ": " << said;
      // check gives this finding on stdout, tested after the loop, and repair is held only to the
      // general rules above.
      if (in.path == truncated && cmd[0] != "check" && cmd[0] != "repair") {
        EXPECT_NE(lines[0].find("-131 read failed or came up short (the file holds 100 whole records and 12 "
                                "bytes of another; its header counts 300)"),
                  std::string::npos)
            << shown << ": " << lines[0];
      }
      // These four must not print partial results before failing; info and check may have
      // something to say on stdout.
      if (cmd[0] == "export" || cmd[0] == "stats" || cmd[0] == "draw" || cmd[0] == "repair") {
        EXPECT_EQ(r.out, "") << shown;
      }
      EXPECT_EQ(clitest::snapshot(work.path("")), before) << shown;
    }
  }
  clitest::Result check = dtio({"check", truncated});
  EXPECT_NE(check.out.find("truncated: the file holds 100 whole records"), std::string::npos) << check.out;
}

TEST_F(DtioTool, ImportFailuresNameTheLineAndLeaveNothing) {
  const std::string out = work.path("out.dio");
  struct Case {
    std::string csv, expect;
  };
  const std::vector<Case> cases = {
      {"a,b,kind,list\n1,2,x,train\n1,zz,y,test\n", ":3: column 2 (b): 'zz' is not a number"},
      {"a,b,kind,list\n1,2,x,train\n\n3,4,y,train\n5,6\n", ":5: 2 fields, the first row has 4"},
      {"a,b,kind,list\n1,,x,train\n", ":2: column 2 (b): empty value"},
      {"a,b,kind,list\n1,2,x,train\n1,2,x,holiday\n", ":3: column 4 (list): 'holiday' is neither"},
      {"a,b,kind,list\n1,2,x,9\n", ":2: column 4 (list): '9' is neither"},
      {"a,b,kind,list\n1,2,\"x,train\n", ":2: a quote opened at column 3 is not closed"},
      {"a,b,kind,list\n1,2,,train\n", ":2: column 3 (kind): empty class label"},
      {"a,b,kind,list\n1,1e39,x,train\n", ":2: column 2 (b): '1e39' is out of float32 range"},
      {"a,b,kind,list\n1,nan,x,train\n", ":2: column 2 (b): 'nan' is not a number"},
      {"a,b,kind,list\n", "no data rows"},
      {"", "no rows"},
      {"a,b,kind,list\n1,2,x,train\n", "--inputs: no column 'nosuch' (4 columns)"},
      {"1,2,x,train\n", "--inputs: no column 'a-b' (4 columns, no header row)"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string csv = writeText("bad" + std::to_string(i) + ".csv", cases[i].csv);
    auto before = clitest::snapshot(work.path(""));
    // Only the case that expects 'nosuch' asks for a missing column. The others use a-b, which
    // also fails in the last case, where no header row gives the columns names.
    std::string inputs = cases[i].expect.find("nosuch") != std::string::npos ? "a,nosuch" : "a-b";
    clitest::Result r = dtio({"import", csv, out, "--inputs", inputs, "--label", "kind", "--list-column", "list"});
    EXPECT_EQ(r.status, 1) << i;
    // One line for the failure, after the note on the line taken as the header.
    std::vector<std::string> lines = clitest::Result::lines(r.err);
    // A file starting with "a,b" has a first line taken as the header, which adds a note before
    // the failure. The empty file and the one without a header give the failure alone.
    ASSERT_EQ(lines.size(), cases[i].csv.rfind("a,b", 0) == 0 ? 2u : 1u) << i << ": " << r.err;
    EXPECT_EQ(lines.back().rfind("dtio: " + csv, 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(cases[i].expect), std::string::npos) << lines.back();
    // The snapshot was taken after the CSV was written, so any difference comes from the tool.
    EXPECT_EQ(clitest::snapshot(work.path("")), before) << i;  // neither OUT nor a temporary
  }
  // Not a CSV at all, a missing input, an existing OUT.
  for (auto args : std::vector<std::vector<std::string>>{
           {"import", sample, out, "--inputs", "1-4", "--outputs", "5"},
           {"import", work.path("missing.csv"), out, "--inputs", "1", "--outputs", "2"},
           {"import", gSample, sample, "--inputs", "1-4", "--label", "kind"}}) {
    // The third command names the fixture's dataset as OUT without --force, so it must be refused
    // and the dataset left in place.
    auto before = clitest::snapshot(work.path(""));
    clitest::Result r = dtio(args);
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_LE(clitest::Result::lines(r.err).size(), 2u) << r.err;  // the header note, the failure
    EXPECT_EQ(clitest::snapshot(work.path("")), before) << args[1];
  }
}

// A writer that dies before eDIOClose: a child process writes records and
// exits at once, leaving the creation header and, here, half a record more.
void writeAndDie(const std::string &path, const std::vector<testdata::Rec> &recs, int32_t nIn, int32_t nOut,
                 bool close) {
  MH h = mhDIONew(path.c_str(), nIn, nOut, 77, 1);
  // Each step has its own exit code, so the child's status tells which one failed: 3 creating, 4
  // writing, 5 closing.
  if (h == 0) _exit(3);
  for (testdata::Rec r : recs) {
    // A record as the library takes it: the flag word, the inputs, which are raw words already,
    // then the outputs as float bits.
    std::vector<uint32_t> buf{r.flag};
    buf.insert(buf.end(), r.inputs.begin(), r.inputs.end());
    for (float f : r.outputs) buf.push_back(bitsOf(f));
    if (eDIOWriteRec(h, buf.data(), 0, -1) != DIO_OK) _exit(4);
  }
  if (close && eDIOClose(h) != DIO_OK) _exit(5);
  // _exit runs no destructors or exit handlers, so the forked child cannot remove the directories
  // it shares with the parent or flush a copy of the parent's buffered output.
  if (!close) _exit(0);
}

TEST_F(DtioTool, RepairRestoresADatasetWhoseWriterWasKilled) {
  std::vector<testdata::Rec> recs;
  for (int i = 0; i < 40; ++i) {
    // The first match wins, so 35 gets 0x2 and not 0x4. The 40 records come to 8 with 0x2, 4 with
    // 0x4, 3 with 0x3 and 25 with 0x1. Those with 0x3 are in two lists, so the list counts add up
    // to 43, more than the records.
    uint32_t flag = i % 5 == 0 ? 0x2 : (i % 7 == 0 ? 0x4 : (i % 11 == 0 ? 0x3 : 0x1));
    int cls = i % 3;
    recs.push_back({flag, {static_cast<uint32_t>(i), bitsOf(0.5f * i)},
                    {cls == 0 ? 1.0f : 0.0f, cls == 1 ? 1.0f : 0.0f, cls == 2 ? 1.0f : 0.0f}});
  }
  const std::string killed = work.path("killed.dio"), closed = work.path("closed.dio");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // With close false the call ends in _exit, so the child never runs on into the rest of the test.
  if (pid == 0) writeAndDie(killed, recs, 2, 3, false);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // Status 0 means every record was written; any other ending would leave a file that tests
  // something else.
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  // The same records written here and closed properly, as the reference for what the repair must
  // produce.
  writeAndDie(closed, recs, 2, 3, true);
  std::vector<uint8_t> before = TempDir::read(killed);
  // A record is 1 + 2 + 3 words, 24 bytes, so these 6 bytes are a complete flag word and the start
  // of an input.
  before.insert(before.end(), {1, 0, 0, 0, 9, 9});  // the start of a record that never finished
  TempDir::write(killed, before);

  clitest::Result info = dtio({"info", killed, "--json"});
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\"closed\": false"), std::string::npos) << info.out;
  // All 40 records lie beyond what the header counts, because it still stands as it was at
  // creation.
  EXPECT_NE(info.out.find("\"partialBytes\": 6, \"recordsBeyond\": 40"), std::string::npos) << info.out;
  EXPECT_EQ(dtio({"check", killed}).status, 1);
  clitest::Result early = dtio({"stats", killed});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("40 more follow: the writer never closed it"), std::string::npos) << early.err;

  clitest::Result repaired = dtio({"repair", killed});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_NE(repaired.out.find("6 bytes of an incomplete last record left uncounted"), std::string::npos);
  std::vector<uint8_t> bak = TempDir::read(killed + ".hdr.bak");
  EXPECT_EQ(bak, std::vector<uint8_t>(before.begin(), before.begin() + 44));
  std::vector<uint8_t> after = TempDir::read(killed), reference = TempDir::read(closed);
  // The repaired header must match, byte for byte, the one a proper close writes; a header that is
  // merely consistent is not enough.
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 44),
            std::vector<uint8_t>(reference.begin(), reference.begin() + 44));
  // The range runs to the end of the file, so the 6 stray bytes must still be there: repair leaves
  // them uncounted but does not cut them off.
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 44, after.end()),
            std::vector<uint8_t>(before.begin() + 44, before.end()));  // records untouched

  clitest::Result check = dtio({"check", killed});
  EXPECT_EQ(check.status, 0) << check.out;
  clitest::Result fixedStats = dtio({"stats", killed, "--json"}), closedStats = dtio({"stats", closed, "--json"});
  ASSERT_EQ(fixedStats.status, 0) << fixedStats.err;
  // The statistics must match although one file still carries the stray bytes, so readers have to
  // go by the header's count and not by the file size.
  EXPECT_EQ(fixedStats.out, closedStats.out);

  // Once repaired there is nothing left to do, and the backup is not replaced.
  clitest::Result twice = dtio({"repair", killed});
  EXPECT_EQ(twice.status, 0);
  EXPECT_NE(twice.out.find("nothing to repair"), std::string::npos) << twice.out;
  EXPECT_EQ(TempDir::read(killed + ".hdr.bak"), bak);
}

TEST_F(DtioTool, RepairRefusesWhatItCannotTellApart) {
  // A closed file whose counter disagrees with its records, and a second
  // repair while a backup exists: refused without --force, nothing written.
  std::vector<uint8_t> bytes = TempDir::read(sample);
  // Word 8 of the header, at byte 32. Flipping the lowest bit of its first byte turns 45 into 44,
  // while the record count stays right at 300, so this does not look like a writer that died.
  bytes[4 * 8] ^= 1;  // nSet[2]
  const std::string stale = work.path("stale.dio");
  TempDir::write(stale, bytes);
  auto before = clitest::snapshot(work.path(""));
  clitest::Result r = dtio({"repair", stale});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an unclosed file"), std::string::npos) << r.err;
  EXPECT_EQ(clitest::snapshot(work.path("")), before);

  // Plants a file under the name repair uses for its backup. Even --force must not replace it,
  // since it may be the only copy of an earlier header.
  writeText("stale.dio.hdr.bak", "earlier");
  before = clitest::snapshot(work.path(""));
  r = dtio({"repair", stale, "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("exists already"), std::string::npos) << r.err;
  EXPECT_EQ(clitest::snapshot(work.path("")), before);

  std::filesystem::remove(work.path("stale.dio.hdr.bak"));
  r = dtio({"repair", stale, "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both record counts are 300 because only a list count was wrong; it is back at 45, counted from
  // the records.
  EXPECT_NE(r.out.find("repaired: 300 records (header counted 300), lists 210/45/45"), std::string::npos) << r.out;
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already removed its own flags from argv, so exactly the program name and
  // two paths must be left.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DTIO_TOOL SAMPLE_CSV\n", argv[0]);
    return 2;
  }
  gTool = argv[1];
  gSample = argv[2];
  return RUN_ALL_TESTS();
}
