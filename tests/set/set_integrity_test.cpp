// A set serves only what its folder holds, once each, as it was checked:
// a shard replaced with another shard's bytes is caught by the whole-file
// CRC-32C (loaded set-ups, DIOSET_VERIFY, eDIOSetVerify); a shard replaced or
// changed after the open is refused by the set object that checked it; FIFOs
// are refused without blocking; links out of the folder are refused, saying
// nothing of where they lead, unless asked for; no file is served twice.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tests/set/set_fixture.h"

namespace {

using settest::Opened;
using settest::SetFolder;

std::string errorOf(const DIOSet *s) { return vpDIOSetError(s); }

void copyOver(const std::string &from, const std::string &to) {
  // In place, as cp does: the same file, new bytes.
  TempDir::write(to, TempDir::read(from));
}

// Two full shards of one size share their header (as every full shard of a
// split does), so a copy of one over the other passes the open's checks.
TEST(WholeChecksum, CatchesAShardCopiedOverAnotherWhereTheShardIsReadWhole) {
  SetFolder f({5, 5});
  copyOver(f.file(1), f.file(0));
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  for (int32_t mode : {DIOSET_MEMORY, DIOSET_PACKED, DIOSET_FILE | DIOSET_VERIFY}) {
    const uint32_t keep[1] = {0x1};
    EXPECT_EQ(eDIOSetSetUp(o.set, mode, keep, 0), DIO_ERR_READ) << mode;
    EXPECT_NE(errorOf(o.set).find("part-00000.dio: its bytes' CRC-32C"), std::string::npos) << errorOf(o.set);
  }
  // File mode reads records one by one: it does not read the shard whole.
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_OK) << errorOf(o.set);
  // A memory budget that leaves shard 0 in its file loads shard 1 only.
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_MEMORY, nullptr, 1), DIO_OK) << errorOf(o.set);
  int32_t verified = -1;
  EXPECT_EQ(eDIOSetVerify(o.set, -1, &verified), DIO_ERR_READ);
  EXPECT_NE(errorOf(o.set).find("part-00000.dio: its bytes' CRC-32C"), std::string::npos) << errorOf(o.set);
  // Written again for the files as they are, it passes.
  f.writeManifest();
  Opened fixed(f.dir());
  ASSERT_EQ(fixed.rc, DIO_OK) << fixed.message;
  EXPECT_EQ(eDIOSetVerify(fixed.set, -1, &verified), DIO_OK) << errorOf(fixed.set);
  EXPECT_EQ(verified, 2);
  EXPECT_EQ(eDIOSetVerify(fixed.set, 1, &verified), DIO_OK) << errorOf(fixed.set);
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(eDIOSetVerify(fixed.set, 2, &verified), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetSetUp(fixed.set, DIOSET_MEMORY | DIOSET_VERIFY, nullptr, 0), DIO_OK) << errorOf(fixed.set);
}

TEST(WholeChecksum, AnOlderManifestWithoutItStillOpensAndSetsUp) {
  SetFolder f({5, 5});
  std::string text = settest::readText(f.manifest());
  for (size_t at; (at = text.find(", \"file_crc32c\"")) != std::string::npos;) text.erase(at, 29);
  settest::writeText(f.manifest(), text);
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_MEMORY | DIOSET_VERIFY, nullptr, 0), DIO_OK) << errorOf(o.set);
  int32_t verified = -1;
  EXPECT_EQ(eDIOSetVerify(o.set, -1, &verified), DIO_OK) << errorOf(o.set);
  EXPECT_EQ(verified, 0);
}

TEST(WholeChecksum, AMalformedMemberIsRefused) {
  SetFolder f({5});
  std::string text = settest::readText(f.manifest());
  const size_t at = text.find("\"file_crc32c\": \"0x");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at + 16, 2, "1x");
  settest::writeText(f.manifest(), text);
  Opened o(f.dir());
  EXPECT_EQ(o.rc, DIO_ERR_READ);
  EXPECT_NE(o.message.find("\"file_crc32c\" must be \"0x\" and 8 hexadecimal digits"), std::string::npos)
      << o.message;
}

TEST(OneSet, ReadRecRefusesWhatIsNotARecord) {
  SetFolder f({3});
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  std::vector<uint32_t> words(6);
  EXPECT_EQ(eDIOSetReadRec(o.set, 3, words.data()), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetReadRec(o.set, -1, words.data()), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetReadRec(o.set, 0, nullptr), DIO_ERR_ARG);
  EXPECT_EQ(eDIOSetReadRec(nullptr, 0, words.data()), DIO_ERR_ARG);
  DIOHdr h{};
  int64_t bytes = 0;
  ASSERT_EQ(eDIOSetShardHeader(o.set, 0, &h, &bytes), DIO_OK);
  EXPECT_EQ(h.nRecs, 3);
  EXPECT_EQ(h.nIn, settest::kIn);
  EXPECT_EQ(bytes, 44 + 3 * 24);
  EXPECT_EQ(eDIOSetShardHeader(o.set, 1, &h, &bytes), DIO_ERR_ARG);
}

#if !defined(_WIN32)

// (Windows lets no one change or replace a file that a reader has open.)
// The set object stands for the files it checked: a shard changed in place
// or replaced since the open is refused by its set-up and its reads by
// position, while a set-up made before goes on serving the files it opened.
TEST(OneSet, ASetObjectRefusesShardsChangedOrReplacedSinceItsOpen) {
  SetFolder f({5, 5});
  f.age();
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  DIOSet *again = nullptr;
  ASSERT_EQ(eDIOSetOpenAgain(o.set, &again, nullptr, 0), DIO_OK);
  std::vector<uint32_t> words(1 + settest::kIn + settest::kOut);
  ASSERT_EQ(eDIOSetReadRec(o.set, 7, words.data()), DIO_OK) << errorOf(o.set);
  EXPECT_EQ(words, settest::recordOf(7));
  copyOver(f.file(0), f.file(1));  // in place: the same file, changed
  EXPECT_EQ(eDIOSetReadRec(o.set, 7, words.data()), DIO_OK) << "the file read before is held open";
  EXPECT_EQ(eDIOSetReadRec(o.set, 2, words.data()), DIO_OK);
  EXPECT_EQ(eDIOSetReadRec(o.set, 7, words.data()), DIO_ERR_READ);
  EXPECT_NE(errorOf(o.set).find("part-00001.dio: changed since the set was opened"), std::string::npos)
      << errorOf(o.set);
  for (DIOSet *s : {o.set, again}) {
    EXPECT_EQ(eDIOSetSetUp(s, DIOSET_FILE, nullptr, 0), DIO_ERR_READ);
    EXPECT_NE(errorOf(s).find("part-00001.dio: changed since the set was opened"), std::string::npos)
        << errorOf(s);
  }
  eDIOSetClose(again);

  // Set up on the files as they are, then a new file renamed over a shard:
  // reads by position and by ID both serve the file set-up opened.
  f.writeManifest();
  Opened fresh(f.dir());
  ASSERT_EQ(fresh.rc, DIO_OK) << fresh.message;
  ASSERT_EQ(eDIOSetSetUp(fresh.set, DIOSET_FILE, nullptr, 0), DIO_OK) << errorOf(fresh.set);
  settest::writeShard(f.dir() + "/new.dio", 100, 5);
  std::filesystem::rename(f.dir() + "/new.dio", f.file(1));
  void *in = nullptr;
  float *out = nullptr;
  ASSERT_EQ(eDIOSetReadRec(fresh.set, 7, words.data()), DIO_OK) << errorOf(fresh.set);
  ASSERT_EQ(eDIOSetDataByID(fresh.set, 7, &in, &out), DIO_OK);
  EXPECT_EQ(words, settest::recordOf(2)) << "the bytes copied over shard 1 before the set-up";
  EXPECT_EQ(std::memcmp(in, words.data() + 1, 4 * settest::kIn), 0);
  DIOSet *later = nullptr;
  ASSERT_EQ(eDIOSetOpenAgain(fresh.set, &later, nullptr, 0), DIO_OK);
  EXPECT_EQ(eDIOSetReadRec(later, 7, words.data()), DIO_ERR_READ);
  EXPECT_NE(errorOf(later).find("part-00001.dio: replaced by another file since the set was opened"),
            std::string::npos)
      << errorOf(later);
  eDIOSetClose(later);
}

// A folder of two shards whose shard 1 is replaced by what make() puts at
// its name; the manifest keeps its checks of the real shard.
struct Swapped {
  SetFolder f{{4, 6}};
  std::string real, outside;
  Swapped() {
    real = f.dir() + "/../real-part-00001.dio";
    outside = f.tmp().path("outside.dio");
    std::filesystem::rename(f.file(1), real);
  }
};

TEST(Beneath, FifosAreRefusedAtOnceAsShardsAsManifestsAndAsPaths) {
  {
    Swapped s;
    ASSERT_EQ(::mkfifo(s.f.file(1).c_str(), 0600), 0);
    Opened o(s.f.dir());
    EXPECT_EQ(o.rc, DIO_ERR_OPEN);
    EXPECT_NE(o.message.find("part-00001.dio: is not a regular file"), std::string::npos) << o.message;
  }
  {
    SetFolder f({4});
    std::filesystem::remove(f.manifest());
    ASSERT_EQ(::mkfifo(f.manifest().c_str(), 0600), 0);
    for (const std::string &path : {f.dir(), f.manifest()}) {
      Opened o(path);
      EXPECT_EQ(o.rc, DIO_ERR_OPEN) << path;
      EXPECT_NE(o.message.find("is not a regular file"), std::string::npos) << o.message;
    }
  }
}

TEST(Beneath, LinksOutOfTheFolderAreRefusedWithoutFactsAboutTheirTarget) {
  const struct {
    const char *name;
    bool file;  // a link to a file; else shard 1 lies in a linked folder
    bool outside;
  } cases[] = {{"a link to a file beside the folder", true, true},
               {"a link to a file inside the folder", true, false},
               {"a folder linked from elsewhere", false, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Swapped s;
    std::string name = "part-00001.dio";
    if (c.file) {
      const std::string target = c.outside ? "../real-part-00001.dio" : "inside/real.dio";
      if (!c.outside) {
        std::filesystem::create_directories(s.f.dir() + "/inside");
        std::filesystem::rename(s.real, s.f.dir() + "/inside/real.dio");
      }
      std::filesystem::create_symlink(target, s.f.file(1));
    } else {
      const std::string elsewhere = s.f.tmp().path("elsewhere");
      std::filesystem::create_directories(elsewhere);
      std::filesystem::rename(s.real, elsewhere + "/p.dio");
      std::filesystem::create_directory_symlink(elsewhere, s.f.dir() + "/sub");
      std::string text = settest::readText(s.f.manifest());
      text.replace(text.find("\"part-00001.dio\""), 16, "\"sub/p.dio\"");
      settest::writeText(s.f.manifest(), text);
      name = "sub/p.dio";
    }
    for (int32_t flags : {0, DIOSET_OUTSIDE_LINKS}) {
      DIOSet *set = nullptr;
      char err[512] = "";
      const int32_t rc = eDIOSetOpenWith(s.f.dir().c_str(), flags, &set, err, sizeof err);
      if (c.outside && flags == 0) {
        EXPECT_EQ(rc, DIO_ERR_OPEN);
        EXPECT_EQ(std::string(err), name + ": leads outside the set's folder (a symbolic link or a path that "
                                           "leaves it); refused");
      } else {
        EXPECT_EQ(rc, DIO_OK) << err;
        EXPECT_EQ(eDIOSetSetUp(set, DIOSET_MEMORY, nullptr, 0), DIO_OK) << errorOf(set);
        EXPECT_EQ(lDIOSetNumRecs(set, -1), 10);
      }
      eDIOSetClose(set);
    }
  }
  // A link to a file that is no dataset: refused by where it leads, its size
  // and header never read.
  Swapped s;
  std::filesystem::create_symlink("/etc/passwd", s.f.file(1));
  Opened o(s.f.dir());
  EXPECT_EQ(o.rc, DIO_ERR_OPEN);
  EXPECT_EQ(o.message, "part-00001.dio: leads outside the set's folder (a symbolic link or a path that leaves it); "
                       "refused");
}

TEST(SameFile, TwoNamesOfOneFileAreRefused) {
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "a hard link" : "a link inside the folder");
    SetFolder f({4, 4});
    const std::string alias = f.dir() + "/alias.dio";
    if (hard) std::filesystem::create_hard_link(f.file(0), alias);
    else std::filesystem::create_symlink("part-00000.dio", alias);
    std::string text = settest::readText(f.manifest());
    const size_t at = text.find("\"part-00001.dio\"");
    text.replace(at, 16, "\"alias.dio\"");
    settest::writeText(f.manifest(), text);
    copyOver(f.file(0), f.file(1));
    Opened o(f.dir());
    EXPECT_EQ(o.rc, DIO_ERR_READ);
    EXPECT_EQ(o.message, "part-00000.dio and alias.dio are the same file (a shard is listed once)");
    const char *names[] = {"part-00000.dio", "alias.dio"};
    char err[256] = "";
    EXPECT_EQ(eDIOSetWriteManifest(f.dir().c_str(), names, 2, err, sizeof err), DIO_ERR_ARG);
    EXPECT_EQ(std::string(err), "part-00000.dio and alias.dio are the same file");
  }
}

#endif

}  // namespace
