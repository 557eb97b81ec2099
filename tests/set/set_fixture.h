// Sets on real files: shards written with the core, a manifest beside them.
#ifndef QORV_TESTS_SET_FIXTURE_H
#define QORV_TESTS_SET_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

namespace settest {

constexpr int32_t kIn = 3, kOut = 2;

// Global record g: lists 0 or 1 (every fourth), list 2 for every fifth;
// inputs 10g + 1 .. 10g + 3; outputs the one-hot code of g % 2.
inline uint32_t flagOf(int64_t g) {
  return (g % 4 == 3 ? DIO_REC_SET1 : DIO_REC_SET0) | (g % 5 == 0 ? DIO_REC_SET2 : 0u);
}
inline std::vector<uint32_t> recordOf(int64_t g) {
  uint32_t base = static_cast<uint32_t>(10 * g);
  return {flagOf(g), base + 1, base + 2, base + 3, testbytes::bits(g % 2 ? 0.f : 1.f),
          testbytes::bits(g % 2 ? 1.f : 0.f)};
}

// Records first .. first + n - 1 into path; tag only changes the header;
// a nonzero flag replaces every record's flag word.
inline void writeShard(const std::string &path, int64_t first, int64_t n, int32_t tag = 0, uint32_t flag = 0) {
  MH h = mhDIONew(path.c_str(), kIn, kOut, tag, 1);
  ASSERT_NE(h, 0u);
  for (int64_t g = first; g < first + n; ++g) {
    std::vector<uint32_t> rec = recordOf(g);
    if (flag) rec[0] = flag;
    ASSERT_EQ(eDIOWriteRec(h, rec.data(), 0, -1), DIO_OK);
  }
  ASSERT_EQ(eDIOClose(h), DIO_OK);
}

inline std::string shardName(size_t k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "part-%05zu.dio", k);
  return buf;
}

inline std::string readText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void writeText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A set folder of shards with the given record counts, and its manifest.
class SetFolder {
 public:
  explicit SetFolder(const std::vector<int64_t> &sizes) : dir_(tmp_.path("data.dioset")) {
    std::filesystem::create_directories(dir_);
    int64_t first = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      names_.push_back(shardName(k));
      writeShard(file(k), first, sizes[k]);
      first += sizes[k];
    }
    total_ = first;
    writeManifest();
  }
  void writeManifest() {
    std::vector<const char *> names;
    for (const std::string &n : names_) names.push_back(n.c_str());
    char err[256];
    ASSERT_EQ(eDIOSetWriteManifest(dir_.c_str(), names.data(), static_cast<int32_t>(names.size()), err,
                                   sizeof err),
              DIO_OK)
        << err;
  }
  // Every shard's modification time an hour back, so that a change made
  // now moves it even within the file system's timestamp tick.
  void age() {
    for (size_t k = 0; k < names_.size(); ++k)
      std::filesystem::last_write_time(file(k), std::filesystem::last_write_time(file(k)) - std::chrono::hours(1));
  }
  const std::string &dir() const { return dir_; }
  std::string file(size_t k) const { return dir_ + "/" + names_[k]; }
  std::string manifest() const { return dir_ + "/manifest.json"; }
  int64_t total() const { return total_; }
  TempDir &tmp() { return tmp_; }

 private:
  TempDir tmp_;
  std::string dir_;
  std::vector<std::string> names_;
  int64_t total_ = 0;
};

// The set at path, open, or a failure with the message.
struct Opened {
  DIOSet *set = nullptr;
  int32_t rc = 0;
  std::string message;
  explicit Opened(const std::string &path) {
    char err[512] = "unchanged";
    rc = eDIOSetOpen(path.c_str(), &set, err, sizeof err);
    message = err;
  }
  ~Opened() { eDIOSetClose(set); }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
};

}  // namespace settest

#endif  // QORV_TESTS_SET_FIXTURE_H
