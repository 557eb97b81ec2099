// The file and memory services against the system calls they stand in for,
// measured side by side in one run: medians (and 90th percentiles for the
// set-up blocks) over interleaved rounds, and ratios against baselines from
// the same run.  Prints a table per section and one "ratio NAME VALUE" line
// per figure.
//
//   host_bench [--dir=D] [--sizes=10,50,200,800,1600] [--setups=21] [--rounds=15]
//              [--only=reads|blocks]
//
// D (default: the system's temporary directory) receives one scratch file as
// large as the largest size in MB, and at least 200 MB; it is removed at the
// end.  The random-read section runs a second time in a child process with
// mapping turned off (QORV_FILE_NO_MMAP=1).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/qorv_file.h"
#include "host/qorv_mem.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int32_t kHeader = 44;
constexpr int32_t kRecord = 444;  // a flag word, 100 inputs, 10 outputs
constexpr int kDraws = 100000;

struct Options {
  std::string dir = std::filesystem::temp_directory_path().string();
  std::vector<int> sizesMB = {10, 50, 200, 800, 1600};
  int setups = 21;
  int rounds = 15;
  std::string only;  // "reads" or "blocks": one half of the run
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Nearest rank on a sorted copy: of 21 values the 0.9 quantile is index 18, of 15 the median is
// index 7, and of an even count the median is the upper middle value. The list must not be empty.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}
double median(const std::vector<double> &v) { return quantile(v, 0.5); }

void ratio(const std::string &name, double value) { std::printf("ratio %s %.3f\n", name.c_str(), value); }

volatile uint64_t gSink;  // keeps the copies from being optimised away

// The process id keeps two runs in the same directory from writing one file.
std::string scratchPath(const Options &o) { return o.dir + "/host_bench_" + std::to_string(getpid()) + ".bin"; }

void makeScratch(const std::string &path, int64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    std::perror("host_bench: scratch file");
    std::exit(1);
  }
  std::vector<uint8_t> chunk(size_t{1} << 20);
  // The fixed seed fills one 1 MB chunk, which is then written over and over until the size is
  // reached; sizes in whole MB come out exact.
  std::mt19937_64 gen(1);
  for (auto &b : chunk) b = static_cast<uint8_t>(gen());
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(chunk.size()))
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::exit(1);
  ::close(fd);
}

// Reads the whole file once, so that every case finds it in the page cache.
void warm(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> chunk(size_t{1} << 20);
  uint64_t sum = 0;
  while (::read(fd, chunk.data(), chunk.size()) > 0) sum += chunk[0];
  gSink = sum;
  ::close(fd);
}

bool preadAll(int fd, void *to, int64_t bytes, int64_t at) {
  auto *p = static_cast<uint8_t *>(to);
  while (bytes > 0) {
    // One call is held to 1 GB and may return less, so the loop goes on until the count is used
    // up: 1600 MB take at least two calls. End of file counts as failure, as an error does.
    const ssize_t got = ::pread(fd, p, static_cast<size_t>(std::min<int64_t>(bytes, 1 << 30)), at);
    if (got <= 0) return false;
    p += got, at += got, bytes -= got;
  }
  return true;
}

// ---- Per-request cost of record reads ---------------------------------------

struct Case {
  const char *name;
  // The argument is the 1 MB buffer that runRounds shares among the cases; a case that needs more
  // brings its own.
  std::function<void(uint8_t *)> run;  // one pass over the draws
  std::vector<double> ns;              // per request, one figure a round
};

void runRounds(std::vector<Case> &cases, int rounds, int requests) {
  std::vector<uint8_t> buf(1 << 20);
  for (int r = 0; r < rounds; ++r)
    for (size_t k = 0; k < cases.size(); ++k) {
      // Round r starts at case r modulo the count: with five cases, round 1 runs 1, 2, 3, 4, 0. A
      // case has stood at each place once there have been as many rounds as cases.
      Case &c = cases[(k + static_cast<size_t>(r)) % cases.size()];  // rotate the order
      const auto a = Clock::now();
      c.run(buf.data());
      // Spread over the requests: 2 ms for 100000 draws is 20 ns.
      c.ns.push_back(seconds(a, Clock::now()) * 1e9 / requests);
    }
}

void printCases(const char *title, const std::vector<Case> &cases) {
  std::printf("\n%s\n  %-34s %12s\n", title, "case", "ns/request");
  for (const Case &c : cases) std::printf("  %-34s %12.1f\n", c.name, median(c.ns));
}

// Finds a case by its exact label, so a renamed case has to be renamed in the ratio calls too; a
// label that is not found gives 0.
double med(const std::vector<Case> &cases, const char *name) {
  for (const Case &c : cases)
    if (std::strcmp(c.name, name) == 0) return median(c.ns);
  return 0;
}

void randomReads(const Options &o, const std::string &path, const char *suffix) {
  // Opens the file four ways: a plain descriptor, the service's read and update modes, and a
  // direct mapping. The mapping is made here, not by the service, so that case runs as usual when
  // the service has mapping turned off.
  const int raw = ::open(path.c_str(), O_RDONLY);
  const int32_t mapped = nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0);
  const int32_t update = nXDIOOpen(path.c_str(), XDIO_OPEN_UPDATE, 0);
  struct stat st;
  ::fstat(raw, &st);
  const auto *view = static_cast<const uint8_t *>(::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                                                         MAP_SHARED, raw, 0));
  for (int mb : {10, 200}) {
    // One record fewer than fit leaves room for the header: 10 MB hold 23616, so 23615 are used
    // and the last ends at byte 10485104, short of 10485760.
    const int32_t recs = static_cast<int32_t>((int64_t{mb} << 20) / kRecord) - 1;
    std::vector<int32_t> pos(kDraws);
    // Seeded by the size, so the child run with mapping off draws the same positions as the
    // parent.
    std::mt19937 gen(static_cast<uint32_t>(mb));
    for (auto &p : pos) p = kHeader + kRecord * static_cast<int32_t>(gen() % static_cast<uint32_t>(recs));
    std::vector<Case> cases = {
        {"lseek+read (old service)", [&](uint8_t *b) {
           for (int32_t p : pos) {
             ::lseek(raw, p, SEEK_SET);
             if (::read(raw, b, kRecord) != kRecord) std::abort();
           }
         }, {}},
        {"pread", [&](uint8_t *b) {
           for (int32_t p : pos)
             if (::pread(raw, b, kRecord, p) != kRecord) std::abort();
         }, {}},
        {"mapping + memcpy", [&](uint8_t *b) {
           for (int32_t p : pos) std::memcpy(b, view + p, kRecord);
         }, {}},
        {"service, read only (mode 0)", [&](uint8_t *b) {
           for (int32_t p : pos) {
             lXDIOSeek(mapped, p, XDIO_SEEK_SET);
             if (nXDIORead(mapped, b, kRecord) != kRecord) std::abort();
           }
         }, {}},
        {"service, update (mode 1)", [&](uint8_t *b) {
           for (int32_t p : pos) {
             lXDIOSeek(update, p, XDIO_SEEK_SET);
             if (nXDIORead(update, b, kRecord) != kRecord) std::abort();
           }
         }, {}},
    };
    runRounds(cases, o.rounds, kDraws);
    const std::string title = "random 444-byte reads over " + std::to_string(mb) + " MB" +
                              (*suffix ? " (mapping off)" : "");
    printCases(title.c_str(), cases);
    // Gives names such as random_read_mode0_vs_pread_10mb_nommap, so the figures of the two runs
    // do not collide.
    const std::string tag = std::to_string(mb) + "mb" + suffix;
    const double pread = med(cases, "pread");
    ratio("random_read_mode0_vs_pread_" + tag, med(cases, "service, read only (mode 0)") / pread);
    ratio("random_read_mode0_vs_mapping_" + tag, med(cases, "service, read only (mode 0)") / med(cases, "mapping + memcpy"));
    ratio("random_read_mode0_vs_old_" + tag, med(cases, "service, read only (mode 0)") / med(cases, "lseek+read (old service)"));
    ratio("random_read_mode1_vs_pread_" + tag, med(cases, "service, update (mode 1)") / pread);
    ratio("random_read_old_vs_pread_" + tag, med(cases, "lseek+read (old service)") / pread);
  }
  ::munmap(const_cast<uint8_t *>(view), static_cast<size_t>(st.st_size));
  nXDIOClose(update);
  nXDIOClose(mapped);
  ::close(raw);
}

// Record after record from the start, as set-up in file mode reads them.
void sequentialReads(const Options &o, const std::string &path) {
  constexpr int32_t kMB = 50;
  // 118082 whole records; with the header they end at byte 52428452, within the scratch file's
  // least size of 200 MB.
  const int32_t recs = (kMB << 20) / kRecord;
  const int raw = ::open(path.c_str(), O_RDONLY);
  std::vector<uint8_t> whole(static_cast<size_t>(recs) * kRecord + kHeader);
  auto service = [&](int32_t mode) {
    // mode is captured by value because it is a parameter of the outer lambda and gone when the
    // case runs; the rest lives in sequentialReads and can be held by reference.
    return [&, mode](uint8_t *b) {
      // Opened anew for each pass, which puts the position back at the start; opening and closing
      // are part of the time.
      const int32_t fd = nXDIOOpen(path.c_str(), mode, 0);
      if (nXDIORead(fd, b, kHeader) != kHeader) std::abort();
      for (int32_t r = 0; r < recs; ++r) {
        lXDIOSeek(fd, 0, XDIO_SEEK_CUR);  // set-up notes each record's position
        if (nXDIORead(fd, b, kRecord) != kRecord) std::abort();
      }
      nXDIOClose(fd);
    };
  };
  std::vector<Case> cases = {
      {"one read() of everything", [&](uint8_t *) {
         // Ignores the shared buffer, which is far smaller than 50 MB, and fills whole instead.
         if (!preadAll(raw, whole.data(), static_cast<int64_t>(whole.size()), 0)) std::abort();
       }, {}},
      {"read() per record (old service)", [&](uint8_t *b) {
         ::lseek(raw, 0, SEEK_SET);
         if (::read(raw, b, kHeader) != kHeader) std::abort();
         for (int32_t r = 0; r < recs; ++r) {
           ::lseek(raw, 0, SEEK_CUR);
           if (::read(raw, b, kRecord) != kRecord) std::abort();
         }
       }, {}},
      {"pread per record", [&](uint8_t *b) {
         for (int32_t r = 0; r < recs; ++r)
           if (::pread(raw, b, kRecord, kHeader + static_cast<int64_t>(r) * kRecord) != kRecord) std::abort();
       }, {}},
      {"service, update (read-ahead)", service(XDIO_OPEN_UPDATE), {}},
      {"service, read only (mapped)", service(XDIO_OPEN_READ), {}},
  };
  // The one large read is divided by the number of records as well, so the cases compare per
  // record.
  runRounds(cases, o.rounds, recs);
  printCases("sequential 444-byte reads over 50 MB", cases);
  const double perRecord = med(cases, "read() per record (old service)");
  ratio("sequential_update_vs_old", med(cases, "service, update (read-ahead)") / perRecord);
  ratio("sequential_update_vs_pread", med(cases, "service, update (read-ahead)") / med(cases, "pread per record"));
  ratio("sequential_mode0_vs_old", med(cases, "service, read only (mapped)") / perRecord);
  ratio("sequential_update_vs_one_read", med(cases, "service, update (read-ahead)") / med(cases, "one read() of everything"));
  ::close(raw);
}

// One 64 MB read into a block whose pages are already there, the
// destination placed at several distances past the file offset (modulo a
// page): the system's copy slows down badly for some of them.
void bulkPlacement(const Options &o, const std::string &path) {
  constexpr int32_t kBytes = 64 << 20;
  const int raw = ::open(path.c_str(), O_RDONLY);
  const int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0);
  // Filling with 1 touches the pages up front, so their first faults stay out of the timing; the
  // extra 8192 bytes leave room for an offset of up to 4095.
  std::vector<uint8_t> block(static_cast<size_t>(kBytes) + 8192, 1);
  const uintptr_t base = reinterpret_cast<uintptr_t>(block.data());
  std::printf("\none 64 MB read from file offset 44 into a touched block: median ms\n  %-10s %10s %10s\n",
              "distance", "pread", "service");
  for (uintptr_t shift : {0, 4, 16, 32, 400}) {
    // Cancels the vector's own alignment, so that the address modulo 4096 is 44 + shift. If base
    // is 16 past a page start and shift is 4, the offset is 32 and the address is 48 past it;
    // unsigned wrap-around before the mask does no harm.
    uint8_t *to = block.data() + ((44 + shift - base) & 4095);
    std::vector<Case> cases = {
        {"pread", [&](uint8_t *) {
           if (!preadAll(raw, to, kBytes, 44)) std::abort();
         }, {}},
        {"service", [&](uint8_t *) {
           lXDIOSeek(fd, 44, XDIO_SEEK_SET);
           if (nXDIORead(fd, to, kBytes) != kBytes) std::abort();
         }, {}},
    };
    // One request per pass, so the stored figure is the nanoseconds of the whole read, and 1e6
    // turns it into milliseconds.
    runRounds(cases, o.rounds, 1);
    std::printf("  %-10zu %10.1f %10.1f\n", static_cast<size_t>(shift), med(cases, "pread") / 1e6,
                med(cases, "service") / 1e6);
    ratio("bulk_read_service_vs_pread_distance" + std::to_string(shift), med(cases, "service") / med(cases, "pread"));
  }
  nXDIOClose(fd);
  ::close(raw);
}

// ---- Fresh blocks filled by one bulk read -------------------------------------

constexpr size_t kHugePage = size_t{2} << 20;

// An anonymous mapping starting on a huge-page boundary.
void *mapAligned(size_t bytes, int extraFlags, size_t *length, void **raw) {
  *length = bytes + kHugePage;
  *raw = ::mmap(nullptr, *length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extraFlags, -1, 0);
  if (*raw == MAP_FAILED) std::abort();
  // Rounds up to the next 2 MB boundary; the extra 2 MB in the mapping guarantee that the block
  // still fits behind it. The caller unmaps with raw and length, not with the rounded address.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(*raw) + kHugePage - 1) & ~(kHugePage - 1);
  return reinterpret_cast<void *>(a);
}

struct Strategy {
  const char *name;
  std::function<double(int64_t)> setup;  // seconds for one allocation + fill
  // The first index is the size, the second the set-up round.
  std::vector<std::vector<double>> times;
};

void freshBlocks(const Options &o, const std::string &path) {
  const int raw = ::open(path.c_str(), O_RDONLY);
  // Times allocation and fill together, since the first touch of a fresh page may be paid during
  // the fill; release comes after the clock has stopped.
  auto timed = [&](int64_t bytes, const std::function<void *()> &alloc, const std::function<void(void *)> &release,
                   bool viaService) {
    const auto a = Clock::now();
    void *p = alloc();
    if (p == nullptr) std::abort();
    if (viaService) {
      // The service path also pays for opening and closing the file, while the plain path uses a
      // descriptor opened beforehand. The count goes through int32_t, so sizes must stay below
      // 2048 MB.
      const int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0);
      if (nXDIORead(fd, p, static_cast<int32_t>(bytes)) != bytes) std::abort();
      nXDIOClose(fd);
    } else if (!preadAll(raw, p, bytes, 0)) {
      std::abort();
    }
    const double t = seconds(a, Clock::now());
    release(p);
    return t;
  };
  auto mapped = [&](int flags, bool huge) {
    // flags and huge are copied because the outer call has returned by the time a set-up runs.
    // length and base are filled in by the allocation callback and read by the release callback,
    // both within one call of timed.
    return [&, flags, huge](int64_t bytes) {
      size_t length;
      void *base;
      return timed(bytes, [&] {
        void *p = mapAligned(static_cast<size_t>(bytes), flags, &length, &base);
        // Asked for before the first write, while no page is there yet, so that faults can bring
        // in huge pages.
        if (huge) ::madvise(p, static_cast<size_t>(bytes), MADV_HUGEPAGE);
        return p;
      }, [&](void *) { ::munmap(base, length); }, false);
    };
  };
  std::vector<Strategy> strategies = {
      {"malloc", [&](int64_t bytes) {
         return timed(bytes, [&] { return std::malloc(static_cast<size_t>(bytes)); }, [](void *p) { std::free(p); }, false);
       }, {}},
      {"mmap", mapped(0, false), {}},
      {"mmap + MAP_POPULATE", mapped(MAP_POPULATE, false), {}},
      {"mmap + MADV_HUGEPAGE", mapped(0, true), {}},
      {"vpMalloc + read()", [&](int64_t bytes) {
         return timed(bytes, [&] { return vpMalloc(static_cast<uint32_t>(bytes)); }, [](void *p) { vFree(p); }, false);
       }, {}},
      {"vpMalloc + nXDIORead (set-up)", [&](int64_t bytes) {
         return timed(bytes, [&] { return vpMalloc(static_cast<uint32_t>(bytes)); }, [](void *p) { vFree(p); }, true);
       }, {}},
  };
  for (Strategy &s : strategies) s.times.assign(o.sizesMB.size(), {});
  // A fresh order every round: what a block costs depends on what the one
  // before it released (memory just freed is cheaper to fault in again).
  std::mt19937 gen(5);
  std::vector<size_t> order(strategies.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  for (size_t z = 0; z < o.sizesMB.size(); ++z) {
    const int64_t bytes = int64_t{o.sizesMB[z]} << 20;
    for (int r = 0; r < o.setups; ++r) {
      std::shuffle(order.begin(), order.end(), gen);
      for (size_t k : order) strategies[k].times[z].push_back(strategies[k].setup(bytes));
    }
  }
  std::printf("\nfresh block filled by one read of a cached file: median / p90 in ms over %d set-ups\n  %-30s",
              o.setups, "strategy");
  for (int mb : o.sizesMB) std::printf(" %16d MB", mb);
  std::printf("\n");
  for (const Strategy &s : strategies) {
    std::printf("  %-30s", s.name);
    for (const auto &t : s.times) std::printf("  %8.1f / %7.1f", median(t) * 1e3, quantile(t, 0.9) * 1e3);
    std::printf("\n");
  }
  // malloc has to stay first in the list: it is the baseline by position, not by name.
  const Strategy &base = strategies[0];
  for (const Strategy &s : strategies) {
    if (&s == &base) continue;
    std::string tag = s.name;
    // "mmap + MAP_POPULATE" becomes mmap___map_populate, which fits a ratio name without spaces.
    // isalnum needs an unsigned value, hence the cast.
    for (char &c : tag) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    for (size_t z = 0; z < o.sizesMB.size(); ++z) {
      const std::string at = std::to_string(o.sizesMB[z]) + "mb";
      ratio("block_median_" + tag + "_vs_malloc_" + at, median(s.times[z]) / median(base.times[z]));
      ratio("block_p90_" + tag + "_vs_malloc_" + at, quantile(s.times[z], 0.9) / quantile(base.times[z], 0.9));
    }
  }
  ::close(raw);
}

std::vector<int> parseSizes(const char *s) {
  std::vector<int> v;
  // Reads a number, then skips to just past the next comma: "10,50" gives 10 and 50. An empty
  // item, as in "10,,50", gives 0, and an empty string gives no sizes.
  for (const char *p = s; *p;) {
    v.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return v;
}

// The random-read section again in a child that has mapping turned off from
// its start, since the service reads the switch once.
void randomReadsUnmapped(const Options &o, const std::string &path, char *self) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Set between fork and exec, so the parent's environment stays as it was.
    setenv("QORV_FILE_NO_MMAP", "1", 1);
    const std::string rounds = "--rounds=" + std::to_string(o.rounds), file = "--child=" + path;
    char *args[] = {self, const_cast<char *>(rounds.c_str()), const_cast<char *>(file.c_str()), nullptr};
    // /proc/self/exe names the running program whatever argv[0] or the working directory say.
    execv("/proc/self/exe", args);
    _exit(127);
  }
  int status = 0;
  // Waits so that the child's load does not disturb the sections that follow, and so that the
  // scratch file is still there while it reads.
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  std::string childFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) o.dir = a.substr(6);
    else if (a.rfind("--sizes=", 0) == 0) o.sizesMB = parseSizes(a.c_str() + 8);
    else if (a.rfind("--setups=", 0) == 0) o.setups = std::atoi(a.c_str() + 9);
    else if (a.rfind("--rounds=", 0) == 0) o.rounds = std::atoi(a.c_str() + 9);
    else if (a.rfind("--child=", 0) == 0) childFile = a.substr(8);
    else if (a.rfind("--only=", 0) == 0) o.only = a.substr(7);
    else {
      std::fprintf(stderr, "usage: host_bench [--dir=D] [--sizes=MB,MB,...] [--setups=N] [--rounds=N] [--only=reads|blocks]\n");
      return 2;
    }
  }
  // The child branch stands before makeScratch and the removal: it reads the parent's file and
  // must neither rewrite nor delete it.
  if (!childFile.empty()) {
    randomReads(o, childFile, "_nommap");
    std::fflush(stdout);
    return 0;
  }
  const std::string path = scratchPath(o);
  const int largest = *std::max_element(o.sizesMB.begin(), o.sizesMB.end());
  // At least 200 MB because randomReads and sequentialReads use fixed sizes up to that, whatever
  // --sizes says.
  makeScratch(path, int64_t{std::max(largest, 200)} << 20);
  warm(path);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (o.only != "blocks") {
    randomReads(o, path, "");
    std::fflush(stdout);
    randomReadsUnmapped(o, path, argv[0]);
    sequentialReads(o, path);
    bulkPlacement(o, path);
  }
  if (o.only != "reads") freshBlocks(o, path);
  std::remove(path.c_str());
  return 0;
}
