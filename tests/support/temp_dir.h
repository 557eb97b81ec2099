// A scratch directory for tests on real files, removed afterwards.
#ifndef QORV_TESTS_TEMP_DIR_H
#define QORV_TESTS_TEMP_DIR_H

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

class TempDir {
 public:
  TempDir() {
    // The counter keeps directories apart when two are made in this process within one clock tick.
    static std::atomic<int> serial{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = std::filesystem::temp_directory_path() /
           ("qorv_dtio_test_" + std::to_string(stamp) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
  }
  ~TempDir() {
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A copy would delete the directory while the other object still used it.
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // Only builds the name and creates no file.
  std::string path(const std::string &name) const { return (dir_ / name).string(); }

  // A file that cannot be opened reads as an empty vector.
  static std::vector<uint8_t> read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces whatever the file held before.
  static void write(const std::string &p, const std::vector<uint8_t> &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path dir_;
};

#endif  // QORV_TESTS_TEMP_DIR_H
