// dtio check, repair, export and the path rules, run as programs on files
// built by hand: each finding of check, each way repair can end, what a
// writer that continued a dataset and died leaves, files past the position
// limit, paths that are not regular files, and the text of exported floats.
// Failure paths run the tests' build of the tool, whose steps fail on cue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "dtio/dtio.h"
#include "tests/cli/run_tool.h"
#include "tests/support/dataset.h"
#include "tests/support/temp_dir.h"

namespace {

// The tests write dataset bytes into a temporary directory, run the tool on them as a separate
// process, and compare its exit status, both output streams and the files it leaves. Many start
// from kRecs and a header computed to match, then spoil one of the two, so the expected finding
// follows from the change. main fills in both tool paths before any test runs. The library itself
// is called directly only to play a writer that dies and to read back a repaired header.
std::string gTool;    // the built tool
std::string gFaulty;  // the same with fault points (DTIO_FAULT)

using testdata::Rec;

// Four records of one input and one output: lists 0/1/2 hold 3/2/1.
const std::vector<Rec> kRecs = {{0x1, {1}, {0.5f}}, {0x3, {2}, {0.25f}}, {0x6, {3}, {1.0f}}, {0x1, {4}, {0.0f}}};

// Datasets and what the tool puts beside them live in work; scratch is handed to the process
// runner. Keeping them apart lets a test take a snapshot of work without the runner's directory in
// it.
class CheckRepair : public ::testing::Test {
 protected:
  clitest::Result dtio(const std::vector<std::string> &args) { return clitest::run(gTool, args, scratch); }

  // The tool whose step `fault` fails once.
  clitest::Result faulty(const std::string &fault, const std::vector<std::string> &args) {
    // The child process inherits the variable. It is cleared again right after the run, so the
    // fault does not reach later runs of either tool.
    setenv("DTIO_FAULT", fault.c_str(), 1);
    clitest::Result r = clitest::run(gFaulty, args, scratch);
    unsetenv("DTIO_FAULT");
    return r;
  }

  std::string write(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::string p = work.path(name);
    TempDir::write(p, bytes);
    return p;
  }

  // The header of kRecs (dataOff 44) over records, then tail bytes.
  std::string dataset(const std::string &name, const DIOHdr &h, const std::vector<Rec> &records,
                      const std::vector<uint8_t> &tail = {}) {
    // The header is taken as given, even when it contradicts the records; that is how the
    // inconsistent files are made. With kRecs the file is 44 + 4 * 12 = 92 bytes before the tail.
    std::vector<uint8_t> bytes = testdata::fileWith(h, records);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return write(name, bytes);
  }

  TempDir work, scratch;
};

// For counts computed at run time, where the expected text must follow the tool's singular and
// plural.
std::string plural(int64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// Adds records 4 and 5, which take the lists from 3/2/1 to 4/3/1. The child in the dead-writer
// test appends the same two by hand, so a change here must be made there too.
std::vector<Rec> withTwoMore() {
  std::vector<Rec> r = kRecs;
  r.push_back({0x2, {5}, {0.75f}});
  r.push_back({0x1, {6}, {0.5f}});
  return r;
}

TEST_F(CheckRepair, CheckReportsEachFindingOnceOnStdout) {
  // mutate gets the header, the records and the tail separately, so that a case can change one and
  // leave the others contradicting it. It is a plain function pointer, so the lambdas cannot
  // capture anything.
  struct Case {
    const char *name;
    void (*mutate)(DIOHdr &h, std::vector<Rec> &r, std::vector<uint8_t> &tail);
    int status;
    std::vector<std::string> out;  // every line of stdout, after "FILE: "
  };
  // The matching header counts 4 records, lists 3/2/1 and nSet[3] = 3 + 2 = 5. A case that should
  // yield a single finding must keep the other rules satisfied: "counter" raises nSet[0] to 4 and
  // nSet[3] to 6 together, so the sum still holds and only the count of bit 0x1 is wrong.
  const std::vector<Case> cases = {
      {"consistent", [](DIOHdr &, std::vector<Rec> &, std::vector<uint8_t> &) {}, 0,
       {"consistent: 4 records of 3 words, lists 3/2/1"}},
      {"one record", [](DIOHdr &h, std::vector<Rec> &r, std::vector<uint8_t> &) {
         // The header is recomputed after the cut, so the two agree and only the singular wording
         // is on trial.
         r.resize(1), h = testdata::headerFor(1, 1, r);
       }, 0, {"consistent: 1 record of 3 words, lists 1/0/0"}},
      {"counter", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.nSet[0] += 1, h.nSet[3] += 1; }, 1,
       {"nSet[0] is 4 but 3 of the 4 records carry bit 0x1"}},
      {"counter of list 2", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.nSet[2] = 0; }, 1,
       {"nSet[2] is 0 but 1 of the 4 records carries bit 0x4"}},
      {"list 3", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.nSet[3] = 9; }, 1,
       {"nSet[3] is 9, not nSet[0] + nSet[1] = 5"}},
      {"shape", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.recWords = 4; }, 1,
       {"recWords is 4, not 1 + nIn + nOut = 3"}},
      {"negative shape", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.nIn = -1, h.recWords = 1; }, 1,
       {"negative shape: nIn -1, nOut 1"}},
      {"negative counts", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.nRecs = -2, h.nSet[2] = -1; },
       1, {"negative nRecs -2", "negative counter nSet[2] -1"}},
      {"foreign bits", [](DIOHdr &, std::vector<Rec> &r, std::vector<uint8_t> &) { r[2].flag |= 0x8000; }, 1,
       {"1 record carries flag bits the library never writes (first: record 2, flag word 0x8006)"}},
      {"foreign bits twice", [](DIOHdr &, std::vector<Rec> &r, std::vector<uint8_t> &) {
         // Record 1 becomes 0x3 | 0x8 = 0xB. Record 3 is spoiled as well, but the report counts it
         // and shows only the first.
         r[1].flag |= 0x8, r[3].flag |= 0x1000;
       }, 1, {"2 records carry flag bits the library never writes (first: record 1, flag word 0xB)"}},
      {"never closed", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &t) {
         // dataOff 0 with zero counters is the header as written at creation. The four records
         // stay in place, so they all lie beyond the count, followed by the 5 tail bytes.
         h.nRecs = 0, h.dataOff = 0, t.assign(5, 0);
         h.nSet[0] = h.nSet[1] = h.nSet[2] = h.nSet[3] = 0;
       }, 1, {"the header is the one written at creation, yet 4 whole records and 5 bytes of another follow the 0 "
              "counted: the writer never closed the file ('dtio repair FILE' recounts it)"}},
      {"never closed, partial record only", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &t) {
         // Here the count of 4 covers every whole record. With dataOff 0 the 5 stray bytes alone
         // are enough for the finding, while a closed header gets just a note for a partial tail.
         h.dataOff = 0, t.assign(5, 0);
       }, 1, {"the header is the one written at creation, yet 0 whole records and 5 bytes of another follow the 4 "
              "counted: the writer never closed the file ('dtio repair FILE' recounts it)"}},
      {"continued writer died", [](DIOHdr &, std::vector<Rec> &r, std::vector<uint8_t> &) { r = withTwoMore(); }, 1,
       {"2 whole records beyond the 4 counted: a writer that continued the dataset may have died before closing it; "
        "'dtio repair FILE' counts them in (do it before continuing the dataset again, which would overwrite them)"}},
      {"partial tail", [](DIOHdr &, std::vector<Rec> &, std::vector<uint8_t> &t) { t.assign(11, 0xAB); }, 0,
       {"note: 11 bytes of an incomplete record at the end (readers ignore them)",
        "consistent: 4 records of 3 words, lists 3/2/1"}},
      {"unusual dataOff", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.dataOff = 7; }, 0,
       {"note: dataOff holds 7 (readers do not use it; a closed file holds 44)",
        "consistent: 4 records of 3 words, lists 3/2/1"}},
      {"records beyond, unusual dataOff", [](DIOHdr &h, std::vector<Rec> &r, std::vector<uint8_t> &) {
         // The same two extra records are a problem when dataOff is 44, but only a note when it is
         // 7: the dead-writer finding depends on a header that looks closed.
         h.dataOff = 7, r = withTwoMore();
       }, 0, {"note: 2 whole records beyond the 4 counted (readers ignore them)",
              "note: dataOff holds 7 (readers do not use it; a closed file holds 44)",
              "consistent: 4 records of 3 words, lists 3/2/1"}},
      {"truncated", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.nRecs = 6; }, 1,
       {"truncated: the file holds 4 whole records; its header counts 6"}},
      {"several", [](DIOHdr &h, std::vector<Rec> &r, std::vector<uint8_t> &) {
         // nSet[3] = 3 agrees with nSet[0] + nSet[1] = 3 + 0, so the sum rule stays quiet. The
         // fifth record carries 0x1, yet nSet[0] draws no finding because the bits are counted
         // over the 4 records of the header.
         h.nSet[1] = 0, h.nSet[3] = 3, r.push_back({0x1, {9}, {0.0f}});
       }, 1, {"nSet[1] is 0 but 2 of the 4 records carry bit 0x2",
              "1 whole record beyond the 4 counted: a writer that continued the dataset may have died before closing "
              "it; 'dtio repair FILE' counts them in (do it before continuing the dataset again, which would "
              "overwrite them)"}},
      {"not a dataset", [](DIOHdr &h, std::vector<Rec> &, std::vector<uint8_t> &) { h.magic = 0x12345678; }, 1,
       {"not a dataset: its first word is 0x12345678, a dataset's is 0x44493031"}},
  };
  // Each case starts from a fresh header and fresh records, so no change carries over to the next
  // one.
  for (const Case &c : cases) {
    DIOHdr h = testdata::headerFor(1, 1, kRecs);
    std::vector<Rec> r = kRecs;
    std::vector<uint8_t> tail;
    c.mutate(h, r, tail);
    const std::string path = dataset("case.dio", h, r, tail);
    clitest::Result res = dtio({"check", path});
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.out;
    std::vector<std::string> want;
    for (std::string line : c.out) {
      // Only the first FILE of a line is replaced, so an expected line may name the file once at
      // most.
      size_t at = line.find("FILE");
      if (at != std::string::npos) line.replace(at, 4, path);
      want.push_back(path + ": " + line);
    }
    // Comparing the whole list also catches an extra, missing or reordered line.
    EXPECT_EQ(clitest::Result::lines(res.out), want) << c.name;
    // Nothing twice: a failure adds one summary line on stderr, no problem.
    std::string summary;
    // Notes are left out of the problem count: rfind with position 0 matches only at the start of
    // the line. "negative counts" gives 2 problems, "partial tail" none and an empty stderr.
    if (c.status != 0) {
      size_t problems = 0;
      for (const std::string &line : c.out) problems += line.rfind("note: ", 0) != 0;
      summary = "dtio: " + path + ": inconsistent: " + std::to_string(problems) +
                (problems == 1 ? " problem" : " problems") + " (listed on standard output)\n";
    }
    EXPECT_EQ(res.err, summary) << c.name;
  }
}

TEST_F(CheckRepair, AScanThatCannotReadIsAProblem) {
  const std::string path = dataset("a.dio", testdata::headerFor(1, 1, kRecs), kRecs);
  // check lists the unreadable record among its findings on stdout and exits 1.
  clitest::Result r = faulty("scan-read", {"check", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, path + ": record 0 could not be read: Input/output error\n");
  // Even --force must not rewrite a header from counts it could not complete, and the run has to
  // stop before a backup is made.
  r = faulty("scan-read", {"repair", path, "--force"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dtio: " + path + ": -131 read failed or came up short (record 0 could not be read: "
                   "Input/output error; not repaired)\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".hdr.bak"));
}

// A writer continues a closed dataset (create = 0), appends and dies: the
// counters of its records never reach the file, whose header says closed.
TEST_F(CheckRepair, RecordsOfADeadContinuedWriterAreFoundAndCountedIn) {
  // The header is a closed one, with dataOff 44 and 4 records, so only the file's length can give
  // the later appends away.
  const std::string path = dataset("continued.dio", testdata::headerFor(1, 1, kRecs), kRecs);
  const std::vector<uint8_t> closedBytes = TempDir::read(path);
  // The writer runs in a child process because it has to end without closing its handle, while the
  // test lives on to look at the file.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    MH h = mhDIONew(path.c_str(), 1, 1, 0, 0);
    uint32_t rec[3] = {0x2, 5, testbytes::bits(0.75f)};
    // The exit codes tell which step failed: 3 for opening or the first append, 4 for the second.
    // _exit leaves at once, so the child neither returns into the test runner nor destroys the
    // fixture's directories, which the parent still needs.
    if (h == 0 || eDIOWriteRec(h, rec, 0, -1) != DIO_OK) _exit(3);
    uint32_t next[3] = {0x1, 6, testbytes::bits(0.5f)};
    if (eDIOWriteRec(h, next, 0, -1) != DIO_OK) _exit(4);
    _exit(0);  // dies without eDIOClose
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  std::vector<uint8_t> died = TempDir::read(path);
  // Both records, 2 * 12 bytes, are in the file although nothing was closed. The size is asserted
  // first because the next comparison reads 44 bytes from the start of died.
  ASSERT_EQ(died.size(), closedBytes.size() + 24);
  ASSERT_EQ(std::vector<uint8_t>(died.begin(), died.begin() + 44),
            std::vector<uint8_t>(closedBytes.begin(), closedBytes.begin() + 44));  // still says closed, 4 records

  clitest::Result check = dtio({"check", path});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("2 whole records beyond the 4 counted: a writer that continued the dataset may have "
                           "died"), std::string::npos) << check.out;
  clitest::Result info = dtio({"info", path});
  EXPECT_NE(info.out.find("2 whole records beyond nRecs: a writer that continued the dataset may have died"),
            std::string::npos) << info.out;

  clitest::Result repaired = dtio({"repair", path});  // no --force needed
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_EQ(repaired.out, path + ": repaired: 6 records (header counted 4), lists 4/3/1; 2 records appended by a "
                                 "continued writer counted in (the old header is in " + path + ".hdr.bak)\n");
  EXPECT_EQ(repaired.err, "");
  // The result must equal, byte for byte, a file whose header was computed from all six records,
  // so every counter is checked and the records are shown to be untouched.
  EXPECT_EQ(TempDir::read(path), testdata::fileWith(testdata::headerFor(1, 1, withTwoMore()), withTwoMore()));
  // The backup holds the 44 header bytes alone, not a copy of the dataset.
  EXPECT_EQ(TempDir::read(path + ".hdr.bak"), std::vector<uint8_t>(closedBytes.begin(), closedBytes.begin() + 44));
  EXPECT_EQ(dtio({"check", path}).status, 0);
}

TEST_F(CheckRepair, RepairSummaries) {
  // Keeps only the added record with flag 0x2, so the lists go from 3/2/1 to 3/3/1.
  std::vector<Rec> five = withTwoMore();
  five.pop_back();
  // A header computed for no records, with dataOff cleared, stands for a file whose writer never
  // closed it.
  DIOHdr unclosed = testdata::headerFor(1, 1, {});
  unclosed.dataOff = 0;
  struct Case {
    const char *name;
    DIOHdr h;
    std::vector<Rec> recs;
    std::vector<uint8_t> tail;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // FILE stands for the path
  };
  DIOHdr shortCount = testdata::headerFor(1, 1, kRecs);
  shortCount.nRecs = 9;
  // Record 2 alone carries bit 0x4, so the true value is 1. The record count still fits the file,
  // which leaves the counter as the only disagreement.
  DIOHdr wrongCounter = testdata::headerFor(1, 1, kRecs);
  wrongCounter.nSet[2] = 3;
  // Unclosed files and records beyond the count are repaired without being asked twice. A closed
  // header that disagrees in another way is refused with status 1 unless --force is given, and a
  // closed header that agrees is left alone even with a stray byte after the records.
  const std::vector<Case> cases = {
      {"unclosed, partial record", unclosed, kRecs, {1, 0, 0}, {}, 0,
       "FILE: repaired: 4 records (header counted 0), lists 3/2/1; 3 bytes of an incomplete last record left "
       "uncounted (the old header is in FILE.hdr.bak)\n", ""},
      {"one record beyond", testdata::headerFor(1, 1, kRecs), five, {}, {}, 0,
       "FILE: repaired: 5 records (header counted 4), lists 3/3/1; 1 record appended by a continued writer counted "
       "in (the old header is in FILE.hdr.bak)\n", ""},
      {"closed and agreeing", testdata::headerFor(1, 1, kRecs), kRecs, {7}, {}, 0,
       "FILE: nothing to repair: the header was written back at close and agrees with the records\n", ""},
      {"closed, counters wrong", wrongCounter, kRecs, {}, {}, 1, "",
       "dtio: FILE: the header was written back at close (the file holds 4 whole records; its header counts 4); "
       "not an unclosed file, not repaired (--force recounts it)\n"},
      {"closed, short, forced", shortCount, kRecs, {}, {"--force"}, 0,
       "FILE: repaired: 4 records (header counted 9), lists 3/2/1 (the old header is in FILE.hdr.bak)\n", ""},
  };
  for (const Case &c : cases) {
    const std::string path = dataset("r.dio", c.h, c.recs, c.tail);
    // All cases share one file name; a backup left by the case before would spoil the existence
    // check below.
    std::filesystem::remove(path + ".hdr.bak");
    std::vector<std::string> args{"repair", path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    clitest::Result r = dtio(args);
    // Replaces every FILE, as some lines name the dataset and its backup. The loop ends only
    // because each replacement removes one occurrence, so the path must not contain that word
    // itself.
    auto subst = [&](std::string s) {
      for (size_t at; (at = s.find("FILE")) != std::string::npos;) s.replace(at, 4, path);
      return s;
    };
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, subst(c.out)) << c.name;
    EXPECT_EQ(r.err, subst(c.err)) << c.name;
    // A backup must exist exactly when stdout says "repaired". "nothing to repair" does not
    // contain that word, and the refusal's "not repaired" goes to stderr, so neither counts.
    EXPECT_EQ(std::filesystem::exists(path + ".hdr.bak"), c.out.find("repaired") != std::string::npos) << c.name;
  }
}

// Every step of repair that writes, failing: exit 1, one line with the
// system's reason, and no backup left unless the header may have changed.
TEST_F(CheckRepair, RepairFailuresLeaveTheFileAsItWasAndNoBackup) {
  DIOHdr unclosed = testdata::headerFor(1, 1, {});
  unclosed.dataOff = 0;
  struct Case {
    const char *fault;
    std::string err;  // after "dtio: "; FILE stands for the dataset
    bool changed;     // the new header is in place and the backup kept
  };
  // Failures of the backup steps name the backup file, those of the rewrite steps the dataset.
  // Only rewrite-close comes after the new header has reached the file, so there the message
  // points to the backup instead of saying "not repaired".
  const std::vector<Case> cases = {
      {"rewrite-open", "FILE: cannot be opened for update: Read-only file system; not repaired", false},
      {"backup-open", "FILE.hdr.bak: cannot create it: No space left on device; not repaired", false},
      {"backup-write", "FILE.hdr.bak: cannot write it: No space left on device; not repaired", false},
      {"backup-flush", "FILE.hdr.bak: cannot write it: No space left on device; not repaired", false},
      {"backup-close", "FILE.hdr.bak: cannot write it: No space left on device; not repaired", false},
      {"rewrite-write", "FILE: header rewrite failed: No space left on device; not repaired", false},
      {"rewrite-flush", "FILE: header rewrite failed: No space left on device; not repaired", false},
      {"rewrite-close", "FILE: header rewrite failed: Input/output error (the old header is in FILE.hdr.bak)", true},
  };
  for (const Case &c : cases) {
    const std::string path = dataset("f.dio", unclosed, kRecs);
    std::filesystem::remove(path + ".hdr.bak");
    // Taken before the run, so that a failed repair can be held to leaving every byte as it was.
    const std::vector<uint8_t> before = TempDir::read(path);
    clitest::Result r = faulty(c.fault, {"repair", path});
    std::string err = "dtio: " + c.err + "\n";
    for (size_t at; (at = err.find("FILE")) != std::string::npos;) err.replace(at, 4, path);
    EXPECT_EQ(r.status, 1) << c.fault;
    EXPECT_EQ(r.err, err) << c.fault;
    EXPECT_EQ(r.out, "") << c.fault;
    EXPECT_EQ(std::filesystem::exists(path + ".hdr.bak"), c.changed) << c.fault;
    if (c.changed) {
      // The close failed after the data was written, so the file already holds the complete
      // recounted header.
      EXPECT_EQ(TempDir::read(path), testdata::fileWith(testdata::headerFor(1, 1, kRecs), kRecs)) << c.fault;
    } else {
      EXPECT_TRUE(TempDir::read(path) == before) << c.fault;
      // Nothing blocks the next repair.
      EXPECT_EQ(dtio({"repair", path}).status, 0) << c.fault;
    }
  }
}

// The same on a file the system will not let us rewrite (where the tests
// do not run as root, whom permissions do not stop).
TEST_F(CheckRepair, RepairOfAReadOnlyFileLeavesNoBackup) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write a read-only file";
  DIOHdr unclosed = testdata::headerFor(1, 1, {});
  unclosed.dataOff = 0;
  const std::string path = dataset("ro.dio", unclosed, kRecs);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {  // the second is not blocked by a backup
    clitest::Result r = dtio({"repair", path});
    EXPECT_EQ(r.status, 1);
    // The refusal comes from opening the dataset for update. The directory itself is writable, so
    // a backup would show up here if it were created before that open.
    EXPECT_EQ(r.err, "dtio: " + path + ": cannot be opened for update: Permission denied; not repaired\n");
    EXPECT_FALSE(std::filesystem::exists(path + ".hdr.bak"));
  }
}

// A stale tail beyond 2^31 - 1 bytes (a sparse file: cheap; records of
// 256 KiB, whose flag words alone are read): set-up refuses the file, check
// says so, and repair counts no record past the limit.
TEST_F(CheckRepair, FilesPastThePositionLimit) {
  // One record is 1 + 65534 + 1 = 65536 words, or 262144 bytes, so about 8192 of them reach the
  // limit and a scan has few flag words to read.
  const int32_t nIn = (1 << 16) - 2;
  const int64_t recordBytes = 4 * (1 + nIn + 1);
  std::vector<Rec> recs;
  // Flags 0x1, 0x2, 0x1 put two records in list 0 and one in list 1, the counts expected after the
  // repair.
  for (uint32_t flag : {0x1u, 0x2u, 0x1u}) recs.push_back({flag, std::vector<uint32_t>(nIn, flag), {0.5f}});
  const std::string path = dataset("big.dio", testdata::headerFor(nIn, 1, recs), recs);
  const std::string refused = "set-up will refuse the file";
  // truncate also lengthens a file; the added part reads as zeros and takes up hardly any disk
  // space.
  ASSERT_EQ(truncate(path.c_str(), INT32_MAX), 0);  // the largest file set-up takes
  EXPECT_EQ(dtio({"check", path}).out.find(refused), std::string::npos);
  ASSERT_EQ(truncate(path.c_str(), off_t{1} << 31), 0);  // one byte more
  EXPECT_NE(dtio({"check", path}).out.find(refused), std::string::npos);
  // One record past 2^31, so that at least one whole record ends beyond the limit.
  const off_t size = (off_t{1} << 31) + recordBytes;
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  clitest::Result check = dtio({"check", path});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find(path + ": " + std::to_string(size) + " bytes, more than 2^31 - 1: " + refused),
            std::string::npos) << check.out;
  clitest::Result stats = dtio({"stats", path});
  EXPECT_EQ(stats.status, 1);
  EXPECT_NE(stats.err.find("more than 2^31 - 1 bytes"), std::string::npos) << stats.err;

  clitest::Result repaired = dtio({"repair", path});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  // 44 is the header size. within = 2147483603 / 262144 = 8191 and whole = 2147745748 / 262144 =
  // 8192, both rounded down, so exactly one record must be left uncounted.
  const int64_t within = (INT32_MAX - 44) / recordBytes, whole = (size - 44) / recordBytes;
  ASSERT_GT(whole, within);
  int32_t nRecs = 0, n0 = 0, n1 = 0;
  ASSERT_EQ(eDIOGetHdr(path.c_str(), nullptr, nullptr, &nRecs, nullptr, nullptr, nullptr, &n0, &n1, nullptr),
            DIO_OK);
  EXPECT_EQ(nRecs, within);
  // The records in the added part have flag word 0: they count towards nRecs but belong to no
  // list, so the lists still show just the three records written.
  EXPECT_EQ(n0, 2);
  EXPECT_EQ(n1, 1);
  EXPECT_NE(repaired.out.find("; " + plural(whole - within) + " beyond 2^31 - 1 bytes left uncounted"),
            std::string::npos) << repaired.out;
  // 44 + 8191 * 262144 = 2147221548, the end of the last counted record. Cutting the file there,
  // as the tool advises, must leave one that check accepts.
  const int64_t end = 44 + within * recordBytes;
  EXPECT_NE(repaired.out.find("cut it after the counted records (truncate -s " + std::to_string(end) + ")"),
            std::string::npos) << repaired.out;
  ASSERT_EQ(truncate(path.c_str(), end), 0);
  EXPECT_EQ(dtio({"check", path}).status, 0);
}

TEST_F(CheckRepair, WhatIsNotARegularFileIsRefusedWithoutOpeningIt) {
  const std::string dir = work.path("folder.dio"), fifo = work.path("pipe.dio");
  std::filesystem::create_directory(dir);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it would wait for a writer
  for (const auto &[path, why] : {std::pair<std::string, std::string>{dir, "is a directory"},
                                  {fifo, "is a FIFO, not a regular file"}}) {
    // Every command that takes a dataset path here must refuse it with the same line. The path
    // goes straight after the command name and any options follow it.
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {"info"}, {"check"}, {"repair"}, {"export"}, {"stats"}, {"draw", "--list", "0", "--count", "1"}}) {
      std::vector<std::string> args{cmd[0], path};
      args.insert(args.end(), cmd.begin() + 1, cmd.end());
      clitest::Result r = dtio(args);
      EXPECT_EQ(r.status, 1) << cmd[0] << " " << path;
      EXPECT_EQ(r.err, "dtio: " + path + ": -133 the file could not be opened (" + why + ")\n") << cmd[0];
      EXPECT_EQ(r.out, "") << cmd[0];
    }
  }
}

TEST_F(CheckRepair, ExportWritesTheShortestTextThatReadsBack) {
  // The shorter of plain and exponent notation is expected: 1000 stays as it is because 1e+03 is
  // longer, while 1e+05 beats 100000. The table also covers negative zero and values at both ends
  // of the float range.
  const std::vector<std::pair<float, std::string>> values = {
      {10.0f, "10"},          {1000.0f, "1000"},        {0.1f, "0.1"},        {-0.0f, "-0"},
      {123456.79f, "123456.79"}, {16777216.0f, "16777216"}, {1e5f, "1e+05"}, {1e10f, "1e+10"},
      {2.5e-7f, "2.5e-07"},   {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"},
      {-1.17549435e-38f, "-1.1754944e-38"}, {0.333333343f, "0.33333334"},
  };
  std::vector<Rec> recs;
  std::string expected;
  for (const auto &[value, text] : values) {
    // Each value is stored twice, as the bits of the input word and as the output, so both columns
    // must print the same text.
    recs.push_back({0x1, {testbytes::bits(value)}, {value}});
    expected += "1," + text + "," + text + "\n";
  }
  const std::string path = dataset("floats.dio", testdata::headerFor(1, 1, recs), recs);
  clitest::Result r = dtio({"export", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  // Comparing bits keeps -0 apart from 0, which would be equal as floats.
  for (const auto &[value, text] : values)  // the table itself: each text reads back to its value
    EXPECT_EQ(testbytes::bits(std::strtof(text.c_str(), nullptr)), testbytes::bits(value)) << text;
}

TEST_F(CheckRepair, ExportToAFullDiskSaysSo) {
  const std::string path = dataset("e.dio", testdata::headerFor(1, 1, kRecs), kRecs);
  // The shell gets the tool as $0 and the dataset as $1, which avoids quoting the paths. exec
  // replaces the shell, so the status is the tool's own. Writes to /dev/full fail for lack of
  // space, and the tool has to notice this even if its few lines wait in a buffer until the end.
  clitest::Result r = clitest::run("/bin/sh", {"-c", "exec \"$0\" export \"$1\" >/dev/full", gTool, path}, scratch);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "dtio: standard output: No space left on device\n");
}

TEST_F(CheckRepair, SeedZeroIsAnOrdinarySeed) {
  // The tool hands set-up the address of a word that starts at the seed; 0
  // is a value like any other and shuffles list 0 at the wrap.
  std::vector<Rec> recs;
  // All 40 records are in list 0 and each input equals its record's ID. Drawing 80 therefore makes
  // two full passes, the second one after the wrap.
  for (uint32_t i = 0; i < 40; ++i) recs.push_back({0x1, {i}, {0.5f}});
  const std::string path = dataset("seed.dio", testdata::headerFor(1, 1, recs), recs);
  std::vector<std::string> fileOrder;
  for (int i = 0; i < 40; ++i) fileOrder.push_back(std::to_string(i));
  auto draw = [&](const char *seed) {
    clitest::Result r = dtio({"draw", path, "--list", "0", "--count", "80", "--seed", seed});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> ids = clitest::Result::lines(r.out);
    EXPECT_EQ(ids.size(), 80u);
    // Keeps the iterator ranges below valid when fewer lines came back; the expectation above has
    // already recorded that failure.
    ids.resize(80);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 40), fileOrder) << seed;  // set-up: file order
    return std::vector<std::string>(ids.begin() + 40, ids.end());
  };
  std::vector<std::string> zero = draw("0"), one = draw("1");
  // Seed 0 must really shuffle, and differently from seed 1. Both seeds are fixed, so the outcome
  // is the same on every run.
  EXPECT_NE(zero, fileOrder);
  EXPECT_NE(zero, one);
}

// A rename into place that fails must leave the old dataset as it was, even
// with --force, and no temporary file beside it.
TEST_F(CheckRepair, AFailedRenameKeepsTheOldDataset) {
  const std::string csv = work.path("in.csv"), out = work.path("out.dio");
  TempDir::write(csv, std::vector<uint8_t>{'a', ',', 'b', '\n', '1', ',', '2', '\n'});
  ASSERT_EQ(dtio({"import", csv, out, "--inputs", "a", "--outputs", "b"}).status, 0);
  // The snapshot covers the whole directory, so it catches a leftover temporary file as well as a
  // changed dataset.
  const std::map<std::string, std::string> before = clitest::snapshot(work.path(""));
  // Inputs and outputs are swapped against the first import, so a dataset that was replaced after
  // all would have different contents.
  clitest::Result r = faulty("import-rename", {"import", csv, out, "--inputs", "b", "--outputs", "a", "--force"});
  EXPECT_EQ(r.status, 1);
  // Without its first letter, the text matches whether the system's message spells the word with a
  // capital or not.
  EXPECT_NE(r.err.find("ross-device"), std::string::npos) << r.err;
  EXPECT_EQ(clitest::snapshot(work.path("")), before);
}

TEST_F(CheckRepair, HelpNamesTheVersionAndCheckItsStreams) {
  EXPECT_NE(dtio({"--help"}).out.find("dtio --version"), std::string::npos);
  clitest::Result v = dtio({"--version"});
  EXPECT_EQ(v.status, 0);
  // Position 0 makes this a test for the prefix, not for the word anywhere in the output.
  EXPECT_EQ(v.out.rfind("dtio ", 0), 0u);
  EXPECT_NE(dtio({"check", "--help"}).out.find("The report goes to standard output"), std::string::npos);
  EXPECT_NE(dtio({"draw", "--help"}).out.find("0 too, gives its own shuffles"), std::string::npos);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own options out of argv, so just the two tool paths may
  // remain. Status 2 keeps a wrong call apart from failed tests, which give 1.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DTIO_TOOL DTIO_TOOL_WITH_FAULTS\n", argv[0]);
    return 2;
  }
  gTool = argv[1];
  gFaulty = argv[2];
  return RUN_ALL_TESTS();
}
