// Broken and hostile sets are refused at open with the shard's (or the
// manifest's) name; a failed set-up gives back everything it took; the
// manifest writer's own refusals.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>

#include "tests/set/set_fixture.h"

namespace {

using settest::Opened;
using settest::SetFolder;

// Rewrites only the first match, so each pattern has to meet its target before any other text that
// fits: "records": 4 finds the first shard's count, since the total reads 15. Returns void because
// ASSERT_NE leaves the function with a bare return.
void replaceIn(const std::string &path, const std::string &from, const std::string &to) {
  std::string text = settest::readText(path);
  size_t at = text.find(from);
  // Stops a case from passing or failing on an undamaged manifest when the writer's spacing or
  // order of members changes. It leaves this function only; the calling test still runs on.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  settest::writeText(path, text);
}

// One case: damage runs on a complete, valid set, after which the open must return code with a
// message that holds inMessage somewhere in it. The name also becomes part of the test's name, so
// two names may not differ in punctuation alone.
struct Broken {
  const char *name;
  std::function<void(SetFolder &)> damage;
  int32_t code;
  const char *inMessage;
};

// Shards 0 to 2 of 4, 6 and 5 records (15 in all).
const Broken kBroken[] = {
    {"missing shard", [](SetFolder &f) { std::filesystem::remove(f.file(1)); }, DIO_ERR_OPEN,
     "part-00001.dio: cannot be opened"},
    {"truncated shard", [](SetFolder &f) { std::filesystem::resize_file(f.file(2), 44 + 4 * 24); },
     DIO_ERR_READ, "part-00002.dio: size 140 bytes, manifest says 164"},
    {"shard with another header", [](SetFolder &f) { settest::writeShard(f.file(0), 0, 4, 99); }, DIO_ERR_READ,
     "part-00000.dio: header CRC-32"},
    {"shard cut inside its header", [](SetFolder &f) { std::filesystem::resize_file(f.file(1), 20); },
     DIO_ERR_READ, "part-00001.dio: size 20 bytes"},
    {"wrong total", [](SetFolder &f) { replaceIn(f.manifest(), "\"records\": 15", "\"records\": 16"); },
     DIO_ERR_READ, "\"records\" is 16, the shards hold 15"},
    {"wrong list total", [](SetFolder &f) { replaceIn(f.manifest(), "\"lists\": [12, 3, 3]", "\"lists\": [12, 3, 4]"); },
     DIO_ERR_READ, "\"lists\"[2] is 4"},
    {"shard counts disagree with its header",
     [](SetFolder &f) {
       replaceIn(f.manifest(), "\"records\": 15", "\"records\": 16");
       replaceIn(f.manifest(), "\"records\": 6", "\"records\": 7");
     },
     DIO_ERR_READ, "part-00001.dio: header holds 6 records"},
    {"bad JSON", [](SetFolder &f) { replaceIn(f.manifest(), "]}", "]"); }, DIO_ERR_READ, "not valid JSON at byte"},
    {"not JSON at all", [](SetFolder &f) { settest::writeText(f.manifest(), "hello"); }, DIO_ERR_READ,
     "not valid JSON at byte 0"},
    {"absolute path", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"/etc/passwd\""); },
     DIO_ERR_READ, "/etc/passwd: absolute shard path"},
    {"drive letter", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"C:\\\\x.dio\""); },
     DIO_ERR_READ, "absolute shard path"},
    {"dot-dot", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"a/../../part-00001.dio\""); },
     DIO_ERR_READ, "a/../../part-00001.dio: shard path with a \"..\" component"},
    {"empty name", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"\""); }, DIO_ERR_READ,
     "shard 1: empty shard path"},
    {"a name with ./", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"./part-00001.dio\""); },
     DIO_ERR_READ, "./part-00001.dio: shard path with a \".\" or empty component"},
    {"a name with an empty component",
     [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"sub//part-00001.dio\""); }, DIO_ERR_READ,
     "sub//part-00001.dio: shard path with a \".\" or empty component"},
    {"a name with /./", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"sub/./p.dio\""); },
     DIO_ERR_READ, "sub/./p.dio: shard path with a \".\" or empty component"},
    {"NUL in a name", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"part\\u0000.dio\""); },
     DIO_ERR_READ, "shard 1: shard path holds a NUL"},
    {"shard named twice", [](SetFolder &f) { replaceIn(f.manifest(), "\"part-00001.dio\"", "\"part-00000.dio\""); },
     DIO_ERR_READ, "part-00000.dio: shard named twice"},
    {"count past 2^63",
     [](SetFolder &f) { replaceIn(f.manifest(), "\"records\": 15", "\"records\": 99999999999999999999"); },
     DIO_ERR_READ, "\"records\" is a number that is not an integer"},
    {"huge shard count",
     [](SetFolder &f) {
       replaceIn(f.manifest(), "\"records\": 15", "\"records\": 1099511627785");
       replaceIn(f.manifest(), "\"records\": 6", "\"records\": 1099511627776");
     },
     DIO_ERR_READ, "part-00001.dio: counts or size beyond what one dataset file holds"},
    {"totals past 2^63",
     [](SetFolder &f) { replaceIn(f.manifest(), "\"bytes\": 140", "\"bytes\": 9223372036854775807"); },
     DIO_ERR_READ, "part-00000.dio: counts or size beyond"},
    {"negative count", [](SetFolder &f) { replaceIn(f.manifest(), "\"records\": 4", "\"records\": -4"); },
     DIO_ERR_READ, "part-00000.dio: \"records\" is a number that is not an integer"},
    {"string for a number", [](SetFolder &f) { replaceIn(f.manifest(), "\"n_in\": 3", "\"n_in\": \"3\""); },
     DIO_ERR_READ, "\"n_in\" is a string, expected an integer"},
    {"fraction", [](SetFolder &f) { replaceIn(f.manifest(), "\"n_out\": 2", "\"n_out\": 2.0"); }, DIO_ERR_READ,
     "\"n_out\" is a number that is not an integer"},
    {"object for the shards", [](SetFolder &f) {
       replaceIn(f.manifest(), "\"shards\": [", "\"shards\": {\"a\": [");
       replaceIn(f.manifest(), "]}", "]}}");
     },
     DIO_ERR_READ, "\"shards\" is an object, expected an array"},
    {"missing member", [](SetFolder &f) { replaceIn(f.manifest(), "\"version\": 1, ", ""); }, DIO_ERR_READ,
     "\"version\" is missing"},
    {"other version", [](SetFolder &f) { replaceIn(f.manifest(), "\"version\": 1", "\"version\": 2"); },
     DIO_ERR_READ, "manifest version 2"},
    {"unknown member", [](SetFolder &f) { replaceIn(f.manifest(), "\"version\": 1", "\"version\": 1, \"x\": 0"); },
     DIO_ERR_READ, "unknown member \"x\""},
    {"member given twice", [](SetFolder &f) { replaceIn(f.manifest(), "\"version\": 1", "\"version\": 1, \"version\": 1"); },
     DIO_ERR_READ, "a member name given twice"},
    {"two lists only", [](SetFolder &f) { replaceIn(f.manifest(), "\"lists\": [12, 3, 3]", "\"lists\": [12, 3]"); },
     DIO_ERR_READ, "\"lists\" must hold 3 counts"},
    {"bad checksum text", [](SetFolder &f) { replaceIn(f.manifest(), "\"header_crc32\": \"0x", "\"header_crc32\": \"1x"); },
     DIO_ERR_READ, "part-00000.dio: \"header_crc32\" must be"},
    {"no shards",
     [](SetFolder &f) {
       settest::writeText(f.manifest(), "{\"format\": \"qorv-dtio-set\", \"version\": 1, \"n_in\": 3, \"n_out\": 2, "
                                        "\"records\": 0, \"lists\": [0, 0, 0], \"shards\": []}");
     },
     DIO_ERR_READ, "\"shards\" must hold 1 to"},
    {"deep nesting", [](SetFolder &f) { settest::writeText(f.manifest(), std::string(100000, '[')); }, DIO_ERR_READ,
     "nested too deep"},
    {"bytes that are not UTF-8", [](SetFolder &f) { replaceIn(f.manifest(), "part-00002", "part-\xff\xfe"); },
     DIO_ERR_READ, "not UTF-8"},
    {"folder without a manifest", [](SetFolder &f) { std::filesystem::remove(f.manifest()); }, DIO_ERR_OPEN,
     "data.dioset: cannot be opened or read"},
};

// Adds nothing to the gtest base; it gives the parameterised test a suite name to hang the cases
// on.
class BrokenSet : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenSet, IsRefusedWithItsName) {
  // Records of 24 bytes (a flag word, 3 inputs, 2 outputs) after a 44-byte header make files of
  // 140, 188 and 164 bytes. Records 3, 7 and 11 are in list 1 and 0, 5 and 10 in list 2, hence the
  // lists 12, 3, 3 that the cases search for.
  SetFolder f({4, 6, 5});
  GetParam().damage(f);
  // The constructor does the open, so this has to come after the damage.
  Opened o(f.dir());
  EXPECT_EQ(o.rc, GetParam().code) << o.message;
  EXPECT_EQ(o.set, nullptr);
  EXPECT_NE(o.message.find(GetParam().inMessage), std::string::npos) << o.message;
}

// The generator turns each case's name into one gtest accepts, which allows letters, digits and
// underscores: "count past 2^63" becomes count_past_2_63. The cast is there because isalnum is
// undefined for a negative char.
INSTANTIATE_TEST_SUITE_P(Cases, BrokenSet, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken> &p) {
                           std::string n;
                           for (const char *c = p.param.name; *c; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

#if defined(__linux__)
// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, so the number
// is of use only when compared with another call's, where that extra one cancels out.
size_t openDescriptors() {
  size_t n = 0;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}
#endif

// A shard that changes between open and set-up fails the set-up, which then
// names it and leaves nothing behind: the earlier shards, already set up in
// memory, are released too.
TEST(SetUpFailure, ReleasesEverythingAndNamesTheShard) {
  SetFolder f({4, 6, 5});
  f.age();
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  // The header stays, a record's list bits no longer agree with it: only
  // the core's set-up sees that.
  std::vector<uint8_t> bytes = TempDir::read(f.file(2));
  bytes[44] ^= 0x3;
  TempDir::write(f.file(2), bytes);
#if defined(__linux__)
  size_t before = openDescriptors();
#endif
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_MEMORY, nullptr, 0), DIO_ERR_READ);
  EXPECT_NE(std::string(vpDIOSetError(o.set)).find("part-00002.dio: changed since the set was opened"),
            std::string::npos)
      << vpDIOSetError(o.set);
  // Opened again, the set takes the file as it is now: the core's set-up
  // finds the list bits wrong.
  Opened again(f.dir());
  ASSERT_EQ(again.rc, DIO_OK) << again.message;
  EXPECT_EQ(eDIOSetSetUp(again.set, DIOSET_MEMORY, nullptr, 0), DIO_ERR_READ);
  EXPECT_NE(std::string(vpDIOSetError(again.set)).find("part-00002.dio: set-up failed: DIO_ERR_READ"),
            std::string::npos)
      << vpDIOSetError(again.set);
#if defined(__linux__)
  EXPECT_EQ(openDescriptors(), before);
#endif
  EXPECT_EQ(nDIOSetShardInMemory(o.set, 0), -1);
  EXPECT_EQ(eDIOSetDataByID(o.set, 0, nullptr, nullptr), DIO_ERR_NODATA);
  EXPECT_EQ(eDIOSetCheckFlags(o.set, nullptr, nullptr, nullptr, nullptr), DIO_ERR_NODATA);

  // Removed, or replaced by another file: refused by name as well.
  std::filesystem::remove(f.file(1));
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_ERR_OPEN);
  EXPECT_NE(std::string(vpDIOSetError(o.set)).find("part-00001.dio"), std::string::npos);
  settest::writeShard(f.file(1), 4, 6, 5);
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_ERR_READ);
  // (The system may give the new file the old one's number: then it counts
  // as the old file changed.)
  EXPECT_NE(std::string(vpDIOSetError(o.set)).find("since the set was opened"), std::string::npos)
      << vpDIOSetError(o.set);
  EXPECT_EQ(std::string(vpDIOSetError(o.set)).rfind("part-00001.dio: ", 0), 0u) << vpDIOSetError(o.set);
#if defined(__linux__)
  EXPECT_EQ(openDescriptors(), before);
#endif
  // Put right, the set opened again sets up; the first one still refuses
  // the files it did not check.
  settest::writeShard(f.file(1), 4, 6);
  bytes[44] ^= 0x3;
  TempDir::write(f.file(2), bytes);
  EXPECT_EQ(eDIOSetSetUp(o.set, DIOSET_FILE, nullptr, 0), DIO_ERR_READ);
  Opened fixed(f.dir());
  ASSERT_EQ(fixed.rc, DIO_OK) << fixed.message;
  EXPECT_EQ(eDIOSetSetUp(fixed.set, DIOSET_FILE, nullptr, 0), DIO_OK) << vpDIOSetError(fixed.set);
}

// A header alone (no records) may give any number of outputs; a set of such
// shards has nothing to count and is refused as one, before anything is
// sized by that number (2^28 outputs asked for gigabytes before).
TEST(SetUpFailure, ShardsWithoutRecordsOfManyOutputsAreRefusedCheaply) {
  TempDir d;
  // 268435456 outputs: one float for each would already take 1 GiB.
  const int32_t nOut = 1 << 28;
  const char *names[2] = {"a.dio", "b.dio"};
  for (const char *name : names) {
    MH h = mhDIONew(d.path(name).c_str(), 0, nOut, 0, 1);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(eDIOClose(h), DIO_OK);
  }
  char err[256];
  ASSERT_EQ(eDIOSetWriteManifest(d.path("").c_str(), names, 2, err, sizeof err), DIO_OK) << err;
  Opened o(d.path(""));
  // The open accepts such a set; the refusal belongs to the set-up.
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  // Both modes run on one set, so the second pass also shows that a refused set-up does not get in
  // the way of the next.
  for (int32_t mode : {DIOSET_FILE, DIOSET_MEMORY}) {
    EXPECT_EQ(eDIOSetSetUp(o.set, mode, nullptr, 0), DIO_ERR_NODATA);
    EXPECT_NE(std::string(vpDIOSetError(o.set)).find("no record in lists 0 and 1"), std::string::npos)
        << vpDIOSetError(o.set);
  }
}

TEST(WriteManifest, ContentMatchesTheFiles) {
  SetFolder f({4, 6});
  std::string text = settest::readText(f.manifest());
  EXPECT_NE(text.find("\"records\": 10, \"lists\": [8, 2, 2]"), std::string::npos) << text;
  // zlib's crc32 of that header, and the CRC-32C of the whole file (the
  // manifest's optional member) by the definition, bit by bit.
  const std::vector<uint8_t> bytes = TempDir::read(f.file(1));
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  char whole[16];
  std::snprintf(whole, sizeof whole, "0x%08x", static_cast<unsigned>(~c));
  EXPECT_NE(text.find("{\"path\": \"part-00001.dio\", \"records\": 6, \"lists\": [5, 1, 1], \"bytes\": 188, "
                      "\"header_crc32\": \"0x2dc2c7cc\", \"file_crc32c\": \"" +
                      std::string(whole) + "\"}"),
            std::string::npos)
      << text;
  EXPECT_FALSE(std::filesystem::exists(f.dir() + "/.manifest.json.tmp"));
  // Written again over the old one, for other shards.
  const char *one[] = {"part-00000.dio"};
  char err[128];
  ASSERT_EQ(eDIOSetWriteManifest(f.dir().c_str(), one, 1, err, sizeof err), DIO_OK) << err;
  Opened o(f.dir());
  ASSERT_EQ(o.rc, DIO_OK) << o.message;
  EXPECT_EQ(lDIOSetNumRecs(o.set, -1), 4);
}

TEST(WriteManifest, RefusesBadShards) {
  SetFolder f({4, 6});
  MH h = mhDIONew((f.dir() + "/wide.dio").c_str(), 5, 2, 0, 1);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(eDIOClose(h), DIO_OK);
  // These 50 bytes are more than the 44 of a header, so the file is refused for its content and
  // not for being too short.
  settest::writeText(f.dir() + "/text.dio", "not a dataset at all, but long enough for a header");
  struct Case {
    std::vector<const char *> names;
    int32_t code;
    const char *inMessage;
  } cases[] = {
      {{"part-00000.dio", "wide.dio"}, DIO_ERR_ARG, "wide.dio: nIn 5, nOut 2, the first shard has 3, 2"},
      {{"part-00000.dio", "../part-00001.dio"}, DIO_ERR_ARG, "\"..\" component"},
      {{"part-00000.dio", "part-00000.dio"}, DIO_ERR_ARG, "part-00000.dio: shard named twice"},
      {{"absent.dio"}, DIO_ERR_OPEN, "absent.dio: cannot be opened"},
      {{"text.dio"}, DIO_ERR_READ, "text.dio: not a dataset file"},
  };
  // Kept to show below that the refused calls leave the existing manifest byte for byte as it was.
  std::string before = settest::readText(f.manifest());
  for (const Case &c : cases) {
    char err[256] = "";
    EXPECT_EQ(eDIOSetWriteManifest(f.dir().c_str(), c.names.data(), static_cast<int32_t>(c.names.size()), err,
                                   sizeof err),
              c.code)
        << c.inMessage;
    EXPECT_NE(std::string(err).find(c.inMessage), std::string::npos) << err;
  }
  const char *none[] = {"part-00000.dio"};
  // No shards at all is a bad argument, and the call has to cope with having no message buffer.
  EXPECT_EQ(eDIOSetWriteManifest(f.dir().c_str(), none, 0, nullptr, 0), DIO_ERR_ARG);
  EXPECT_EQ(settest::readText(f.manifest()), before);
  // A shard whose writer never closed it: its header counts no records yet
  // (it is complete as such), one cut short of its records is refused.
  std::filesystem::resize_file(f.file(1), 100);
  // The 100 bytes left are the header, two whole records and 8 bytes of a third, while the header
  // still counts six.
  const char *cut[] = {"part-00001.dio"};
  char err[256] = "";
  EXPECT_EQ(eDIOSetWriteManifest(f.dir().c_str(), cut, 1, err, sizeof err), DIO_ERR_READ);
  EXPECT_NE(std::string(err).find("part-00001.dio: size 100 bytes, its header's records need 188"),
            std::string::npos)
      << err;
}

}  // namespace

// The limits agree: a manifest of DIOSET_MAX_SHARDS shards fits the byte
// limit and is read (its shards, which do not exist, are what fails); one
// shard more is refused as too many.
TEST(ManifestLimits, TheShardLimitIsReachableWithinTheByteLimit) {
  TempDir d;
  for (int64_t n : {int64_t{DIOSET_MAX_SHARDS}, int64_t{DIOSET_MAX_SHARDS} + 1}) {
    std::string text = "{\"format\": \"qorv-dtio-set\", \"version\": 1, \"n_in\": 3, \"n_out\": 2, \"records\": " +
                       std::to_string(n) + ", \"lists\": [0, 0, 0], \"shards\": [";
    char entry[160];
    for (int64_t k = 0; k < n; ++k) {
      // As the library writes them, with counts and a size of full shards.
      std::snprintf(entry, sizeof entry,
                    "%s\n  {\"path\": \"part-%07lld.dio\", \"records\": 1, \"lists\": [0, 0, 0], \"bytes\": "
                    "2000000044, \"header_crc32\": \"0x12345678\", \"file_crc32c\": \"0x9abcdef0\"}",
                    k ? "," : "", static_cast<long long>(k));
      text += entry;
    }
    text += "\n ]}\n";
    ASSERT_LT(text.size(), static_cast<size_t>(DIOSET_MAX_MANIFEST_BYTES));
    settest::writeText(d.path("manifest.json"), text);
    Opened o(d.path(""));
    if (n == DIOSET_MAX_SHARDS) {
      EXPECT_EQ(o.rc, DIO_ERR_OPEN);
      EXPECT_EQ(o.message, "part-0000000.dio: cannot be opened");
    } else {
      EXPECT_EQ(o.rc, DIO_ERR_READ);
      EXPECT_NE(o.message.find("\"shards\" must hold 1 to 1048576 shards"), std::string::npos) << o.message;
    }
  }
}
