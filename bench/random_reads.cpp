// What the device gives to reads of one record at random places issued
// several at a time: THREADS threads, each reading its share of READS
// records one after another with pread, all started together.  Prints the
// records read per second.  The limit bench/python_cold_bench.py measures
// the library against.
//
//   dtio_random_reads FILE FIRST RECORD_BYTES RECORDS READS THREADS SEED
//
// Record r lies at FIRST + r * RECORD_BYTES.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: dtio_random_reads FILE FIRST RECORD_BYTES RECORDS READS THREADS SEED\n");
    return 1;
  }
  const int64_t first = std::atoll(argv[2]), bytes = std::atoll(argv[3]), records = std::atoll(argv[4]);
  const int64_t reads = std::atoll(argv[5]);
  const int threads = std::atoi(argv[6]);
  const uint64_t seed = std::strtoull(argv[7], nullptr, 10);
  if (first < 0 || bytes <= 0 || records <= 0 || reads <= 0 || threads <= 0) return 1;
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  // Places drawn before the clock starts.
  std::vector<std::vector<int64_t>> places(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    std::mt19937_64 rng(seed + static_cast<uint64_t>(t));
    std::uniform_int_distribution<int64_t> pick(0, records - 1);
    for (int64_t i = t; i < reads; i += threads) places[static_cast<size_t>(t)].push_back(first + pick(rng) * bytes);
  }
  bool failed = false;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::vector<char> buf(static_cast<size_t>(bytes));
      for (int64_t at : places[static_cast<size_t>(t)])
        if (::pread(fd, buf.data(), buf.size(), at) != static_cast<ssize_t>(buf.size())) failed = true;
    });
  for (auto &th : pool) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  if (failed) {
    std::fprintf(stderr, "dtio_random_reads: a read of %s failed or came up short\n", argv[1]);
    return 2;
  }
  std::printf("%.1f\n", static_cast<double>(reads) / seconds);
  return 0;
}
