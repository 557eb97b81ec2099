// A reader in another process while the test changes its dataset file:
// recreated through the library, truncated, copied over, appended to; with
// mapping on and off.  The reader must never die of a signal, and once the
// file holds still its descriptor must serve what the file holds: a record
// the file no longer holds wholly is a failed read, never zeros or torn.  Besides,
// a SIGBUS that is not the file service's own still reaches the handler or
// the default action the application chose.  Linux only (processes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "tests/support/temp_dir.h"

#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a child process per case, disturbs it or its file, and judges it by its wait status and
// what it printed. spawn() connects the child through two pipes, and finish() ends the
// conversation and reaps it. In the first test the child's one ready byte opens the rounds of
// changes, and closing its input ends them. In the second the child sets a SIGBUS disposition,
// triggers one, and its way of ending is compared with a table.
extern char **environ;
#endif

namespace {

#if defined(__linux__)

constexpr int32_t kIn = 110, kOut = 1, kRecords = 2000;
// 448 bytes a record, so a full file is 44 + 2000 * 448 = 896044 bytes and spans many pages.
constexpr int32_t kRecBytes = 4 * (1 + kIn + kOut);

// Record r of version v: a flag that puts it into lists 0 to 2, words that
// tell r and v, and a 0/1 output.
std::vector<uint32_t> record(int32_t r, uint32_t v) {
  // 0x5 sets bits 0 and 2, so every third record is in two lists at once.
  static const uint32_t flags[] = {0x1, 0x2, 0x5};
  std::vector<uint32_t> w(1 + kIn + kOut);
  w[0] = flags[r % 3];
  // The step of 131 exceeds kIn, so two records of one version share no input word, and the same
  // word of the next version is 65536 higher. Word 1 of record 2, version 1, is 65536 + 262 + 1 =
  // 65799.
  for (int32_t i = 1; i <= kIn; ++i) w[static_cast<size_t>(i)] = v * 0x10000u + static_cast<uint32_t>(r) * 131u + static_cast<uint32_t>(i);
  const float out = static_cast<float>(r % 2);
  std::memcpy(&w[kIn + 1], &out, 4);
  return w;
}

// A closed dataset of n records of version v, written through the library.
void writeDataset(const std::string &path, int32_t n, uint32_t v) {
  MH h = mhDIONew(path.c_str(), kIn, kOut, static_cast<int32_t>(v), 1);
  ASSERT_NE(h, 0u);
  for (int32_t r = 0; r < n; ++r) {
    std::vector<uint32_t> w = record(r, v);
    ASSERT_EQ(eDIOWriteRec(h, w.data(), 0, -1), DIO_OK);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

// The flags pick the kind of change: 0 writes over the start and leaves any longer tail, O_TRUNC
// empties the file first, O_APPEND adds at the end. Without O_CREAT the file must exist already.
void overwrite(const std::string &path, const std::vector<uint8_t> &bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | flags);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Owns both pipe ends until finish(), which is to be called once. A pid of -1 means that nothing
// was started.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;  // its standard input and output, our ends

  // Waits for the end; the wait status.
  int finish(std::string *said) {
    // The end of its input is what stops a drawing child, so this comes before the read loop; the
    // other way round, each process would wait for the other.
    if (in >= 0) ::close(in);
    char buf[256];
    // Reading to the end before waitpid keeps a child from blocking on a full pipe while the
    // parent waits for its exit.
    for (ssize_t got; (got = ::read(out, buf, sizeof buf)) > 0;) said->append(buf, static_cast<size_t>(got));
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

Child spawn(const std::vector<std::string> &args, bool mapping) {
  int toChild[2], fromChild[2];
  Child c;
  // Close-on-exec keeps the parent's ends out of the child. A child that inherited the write end
  // of its own input would not see that input end. The copies dup2 makes as 0 and 1 stay open
  // across exec.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::vector<std::string> env;
  // An inherited setting is dropped first, so that the mapping argument alone decides.
  for (char **e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QORV_FILE_NO_MMAP=", 18) != 0) env.push_back(*e);
  if (!mapping) env.push_back("QORV_FILE_NO_MMAP=1");
  std::vector<char *> argv{const_cast<char *>(QORV_FILE_CHANGE_CHILD)}, envp;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers lead into the strings of env, so env must be complete before they are taken:
  // growing it could move the strings.
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
  // The child's ends are closed here next; a write end kept open in the parent would leave
  // finish() reading without end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  c.in = toChild[1];
  c.out = fromChild[0];
  return c;
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

struct Change {
  const char *name;
  // Round k of the change (the last round is even).
  void (*apply)(const std::string &path, const std::vector<uint8_t> &original, const std::vector<uint8_t> &other,
                int round);
};

const Change kChanges[] = {
    {"recreated through the library",
     [](const std::string &path, const std::vector<uint8_t> &, const std::vector<uint8_t> &, int round) {
       // Even rounds leave 666 records and odd ones 2000, so the reader ends with records it set
       // up but the file no longer has.
       writeDataset(path, round % 2 ? kRecords : kRecords / 3, static_cast<uint32_t>(round + 1));
     }},
    {"truncated, then written back",
     [](const std::string &path, const std::vector<uint8_t> &original, const std::vector<uint8_t> &, int round) {
       if (round % 2) {
         overwrite(path, original, 0);
       } else {
         // Cuts to 298535 bytes: 666 whole records and 123 bytes of the next, so the end falls
         // inside a record and inside a page.
         ASSERT_EQ(::truncate(path.c_str(), 44 + kRecBytes * (kRecords / 3) + 123), 0);
       }
     }},
    {"copied over by another dataset, and back",
     [](const std::string &path, const std::vector<uint8_t> &original, const std::vector<uint8_t> &other, int round) {
       overwrite(path, round % 2 ? original : other, O_TRUNC);
     }},
    {"appended to",
     [](const std::string &path, const std::vector<uint8_t> &, const std::vector<uint8_t> &, int round) {
       std::vector<uint8_t> more;
       for (int32_t r = 0; r < 20; ++r) {
         const std::vector<uint32_t> w = record(r, static_cast<uint32_t>(round + 50));
         more.insert(more.end(), reinterpret_cast<const uint8_t *>(w.data()),
                     reinterpret_cast<const uint8_t *>(w.data()) + kRecBytes);
       }
       // The header is not rewritten, so the added records lie beyond the count it gives, and the
       // records the reader compares keep their bytes.
       overwrite(path, more, O_APPEND);
     }},
};

class FileChangeTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(FileChangeTest, AReaderInAnotherProcessNeverDiesAndServesWhatTheFileHoldsOnceItHoldsStill) {
  const std::string path = tmp.path("changing.dio"), otherPath = tmp.path("other.dio");
  writeDataset(otherPath, kRecords / 2, 99);
  const std::vector<uint8_t> other = TempDir::read(otherPath);
  for (bool mapping : {true, false})
    for (const Change &change : kChanges) {
      SCOPED_TRACE(std::string(change.name) + (mapping ? ", mapped" : ", mapping off"));
      // Each change starts from a full file again, since the one before may have left it short.
      writeDataset(path, kRecords, 0);
      const std::vector<uint8_t> original = TempDir::read(path);
      Child reader = spawn({"draw", path}, mapping);
      ASSERT_GT(reader.pid, 0);
      char ready = 0;
      // The byte comes after set-up and before the first draw, so no change can disturb the set-up
      // itself.
      ASSERT_EQ(::read(reader.out, &ready, 1), 1) << "the reader did not set up";
      for (int round = 0; round <= 20; ++round) {
        change.apply(path, original, other, round);
        ::usleep(3000);
      }
      std::string said;
      const int status = reader.finish(&said);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "; " << said;
      EXPECT_EQ(said.rfind("draws ", 0), 0u) << said;
      // Without a single draw, the changes would have met an idle reader.
      EXPECT_EQ(said.find("draws 0 "), std::string::npos) << "the reader drew nothing: " << said;
    }
}

// Records of 4 inputs (nonzero) and one output of 3.0 (version v adds v):
// 24 bytes each from byte 44, so a cut at 1000 tears record 39 (its output
// lies at 1000), leaves records 40 to 168 in the page that holds the new
// end, where the system reads zeros, and 169 on in pages that are gone.
void writeSmall(const std::string &path, int32_t n, float v) {
  MH h = mhDIONew(path.c_str(), 4, 1, 0, 1);
  ASSERT_NE(h, 0u);
  for (int32_t r = 0; r < n; ++r) {
    uint32_t w[6] = {DIO_REC_SET0};
    for (int k = 0; k < 4; ++k) {
      const float x = static_cast<float>(4 * r + k + 1) + v;
      std::memcpy(&w[1 + k], &x, 4);
    }
    const float y = 3.0f + v;
    std::memcpy(&w[5], &y, 4);
    ASSERT_EQ(eDIOWriteRec(h, w, 0, -1), DIO_OK);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

// A file-mode reader whose file another process shrinks (truncated, or a
// shorter file copied over it) never serves a record that the file no longer
// holds wholly: not the one the new end cuts (torn), not those in the page
// that holds the end (zeros), not those in pages that are gone.
TEST_F(FileChangeTest, ARecordNotWhollyInTheFileAfterAShrinkIsRefusedNeverZerosOrTorn) {
  const struct {
    const char *how;
    long size;
  } cuts[] = {{"truncate", 1000}, {"truncate", 4096 + 500}, {"truncate", 44 + 24 * 399 + 8},
              {"copy", 1000},     {"copy", 44 + 24 * 100}};
  for (bool mapping : {true, false})
    for (bool asSet : {false, true})
      for (const auto &c : cuts) {
        SCOPED_TRACE(std::string(c.how) + " to " + std::to_string(c.size) + (asSet ? ", set" : ", file") +
                     (mapping ? ", mapped" : ", mapping off"));
        const std::string folder = tmp.path(asSet ? "cut.dioset" : "plain");
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/part-00000.dio";
        writeSmall(path, 400, 0.0f);
        writeSmall(path + ".short", 400, 0.5f);
        if (asSet) {
          const char *names[] = {"part-00000.dio"};
          ASSERT_EQ(eDIOSetWriteManifest(folder.c_str(), names, 1, nullptr, 0), DIO_OK);
        }
        std::vector<std::string> args{"cut", c.how, std::to_string(c.size), path};
        if (asSet) args.push_back(folder);
        Child reader = spawn(args, mapping);
        ASSERT_GT(reader.pid, 0);
        std::string said;
        const int status = reader.finish(&said);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "; " << said;
        EXPECT_EQ(said.rfind("ok ", 0), 0u) << said;
      }
}

TEST_F(FileChangeTest, OtherBusErrorsReachTheApplicationsHandlerOrTheDefaultAction) {
  const std::string path = tmp.path("read.dio");
  writeDataset(path, 10, 0);
  // kDies lies outside the range of exit statuses, and the child reports its own set-up failures
  // as 2, 3 or 4, which match no outcome here.
  constexpr int kHandled = 42, kLives = 0, kDies = -1;
  // An ignored SIGBUS is discarded when raised, but a real fault still kills: the kernel falls
  // back to the default action, as the access cannot complete.
  const struct {
    const char *disposition, *trigger;
    int outcome;  // an exit status, or kDies: killed by SIGBUS
  } cases[] = {
      {"siginfo", "fault", kHandled}, {"siginfo", "raise", kHandled}, {"siginfo", "copy", kHandled},
      {"plain", "fault", kHandled},   {"plain", "copy", kHandled},    {"default", "fault", kDies},
      {"default", "raise", kDies},    {"default", "copy", kDies},     {"ignore", "raise", kLives},
      {"ignore", "fault", kDies},     {"default-siginfo", "fault", kDies},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.disposition) + ", " + c.trigger);
    // Mapping stays on because the service installs its handler when it maps a file.
    Child child = spawn({"signal", c.disposition, c.trigger, path}, true);
    ASSERT_GT(child.pid, 0);
    std::string said;
    const int status = child.finish(&said);
    if (c.outcome == kDies) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) << describe(status);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.outcome) << describe(status);
    }
  }
}

#endif

}  // namespace
