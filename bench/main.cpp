// The library against the limits of this machine, measured in one run.
//
//   dtio_bench [--data DIR] [--records N] [--small N] [--set-records N]
//              [--set-setup-records N] [--cgroup-mb M] [--rounds R]
//              [--only GROUP,...] [--no-child]
//
// Datasets (generated once, reused): a 10-class one-hot set and a one-output
// regression set of 100 inputs per record; --records sets the large size
// (default 450,000 records, 200 MB), --small the in-cache size and the base N
// of the scaling figures (default 22,500, 10 MB).  DIR defaults to
// $QORV_BENCH_DATA, else the build tree's bench-data directory.  Groups:
// setup, classes, epoch_file, epoch_memory, shuffle, peak, scaling, sets (a
// 10-class set of --set-records records, default 900,000 (400 MB), split
// into 4 shards of a set, against the one file), set_setup (a set of
// --set-setup-records records, default 3,500,000 (1.5 GB) in 8 shards, set
// up against cat of its files, in the page cache and in a memory cgroup of
// --cgroup-mb, default 256, with the files' pages dropped; not in the
// default run).  The file epochs (and the sets) run again in a child with
// QORV_FILE_NO_MMAP=1 unless --no-child.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/children.h"
#include "bench/datasets.h"
#include "bench/h5_copy.h"
#include "bench/harness.h"
#include "bench/limits.h"
#include "bench/set_setup.h"
#include "bench/sets.h"
#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"

#ifndef QORV_BENCH_DEFAULT_DATA
#define QORV_BENCH_DEFAULT_DATA "bench-data"
#endif

using namespace bench;

namespace {

struct Options {
  std::string data;
  int32_t records = 450000;
  int32_t small = 22500;
  int32_t setRecords = 900000;
  int32_t setSetupRecords = 3500000;
  int64_t cgroupMb = 256;
  int rounds = 0;  // 0: per group
  std::set<std::string> only;
  std::string tag;  // suffix of the figure names (the child's runs)
  bool child = true;
  bool want(const char *group) const { return only.empty() || only.count(group); }
  bool asked(const char *group) const { return only.count(group) != 0; }  // not in the default run
  int roundsFor(int fallback) const { return rounds > 0 ? rounds : fallback; }
};

const uint32_t kEveryOther[4] = {0x55555555u, 0x55555555u, 0x55555555u, 0x55555555u};

std::string sizeName(const Dataset &ds) {
  const double mb = static_cast<double>(ds.dataBytes()) / 1e6;
  char s[32];
  std::snprintf(s, sizeof s, "%.0fmb", mb);
  return s;
}

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

// A dataset opened through the library, for the draws.
class Opened {
 public:
  explicit Opened(const Dataset &ds) : h_(mhDIOOpen(ds.path.c_str())) {
    if (h_ == 0) {
      std::fprintf(stderr, "cannot open %s\n", ds.path.c_str());
      std::exit(2);
    }
  }
  ~Opened() { eDIOClose(h_); }
  MH handle() const { return h_; }
  DIO *dio() const { return objectOf(h_); }
  void setUp(int32_t inMemory, const uint32_t *selection) {
    const int32_t rc = eDIOSetUp(h_, inMemory, selection, reinterpret_cast<uintptr_t>(&seed_));
    if (rc != DIO_OK) {
      std::fprintf(stderr, "set-up failed: %s\n", vpDIOErrName(rc));
      std::exit(2);
    }
  }

 private:
  MH h_;
  uint64_t seed_ = 42;
};

// A set-up as a user pays it: open, set up, close (which releases the set-up).
Case setUpCase(const std::string &name, const Dataset &ds, int32_t inMemory,
               const uint32_t *selection) {
  return Case{name,
              [&ds, inMemory, selection] {
                Opened lib(ds);
                lib.setUp(inMemory, selection);
              },
              nullptr};
}

void setupGroup(const Options &o, Dataset &ds, Report &report) {
  ensureH5Copy(&ds);
  const std::string sz = "_" + sizeName(ds) + o.tag;
  ReadPass warm(ds, false), fresh(ds, true);
  H5ReadPass h5(ds);
  const std::vector<Case> cases = {
      setUpCase("packed", ds, 1, kEveryOther),
      setUpCase("file", ds, 0, nullptr),
      setUpCase("memory", ds, 1, nullptr),
      {"read+pass", [&] { warm.run(); }, nullptr},
      {"read+pass fresh", [&] { fresh.run(); }, nullptr},
      {"hdf5 fresh+pass", [&] { h5.run(); }, nullptr},
  };
  const auto t = runInterleaved(cases, o.roundsFor(ds.records > 100000 ? 7 : 15));
  report.add("setup_packed/read_pass" + sz, "packed set-up", t[0], "read+pass", t[3], 1.5);
  report.add("setup_file/read_pass" + sz, "file-mode set-up", t[1], "read+pass", t[3], 1.5);
  report.add("setup_memory/read_fresh" + sz, "memory-mode set-up", t[2], "read+pass fresh", t[4],
             1.1);
  report.add("setup_memory/hdf5_fresh" + sz, "memory-mode set-up", t[2], "hdf5 fresh+pass", t[5],
             1.0);
  report.add("setup_memory/read_pass" + sz, "memory-mode set-up", t[2], "read+pass", t[3], 0);
  report.add("read_fresh/read_pass" + sz, "read+pass fresh", t[4], "read+pass", t[3], 0);
  report.add("hdf5_fresh/read_fresh" + sz, "hdf5 fresh+pass", t[5], "read+pass fresh", t[4], 0);
}

// Records of a one-output set as big as ds: the two set-ups then move the
// same bytes, and differ in their outputs only.
int32_t sameBytes(const Dataset &ds) {
  return static_cast<int32_t>(ds.dataBytes() / (4 * (1 + kInputs + 1)));
}

void classesGroup(const Options &o, const Dataset &cls, const Dataset &reg, Report &report) {
  const auto t = runInterleaved(
      {setUpCase("10 classes", cls, 1, nullptr), setUpCase("regression", reg, 1, nullptr)},
      o.roundsFor(cls.records > 100000 ? 7 : 25));
  report.add("setup_class10/regression_" + sizeName(cls) + o.tag, "memory set-up, 10 classes", t[0],
             "memory set-up, 1 output", t[1], 1.2);
}

// Draws one epoch of list 0 (in the order of the last shuffle) and reads an
// input and an output of each record, as the limits do.
void libEpoch(DIO *dio, int32_t n) {
  eDIORewind(dio, 0, 0);
  float acc = 0.0f;
  uint32_t x = 0;
  for (int32_t i = 0; i < n; ++i) {
    void *in;
    float *out;
    if (eDIOGetNxtData(dio, 0, 1, &in, &out) != DIO_OK) std::exit(3);
    acc += out[0];
    x ^= *static_cast<uint32_t *>(in);
  }
  consume(acc + x);
}

void epochFileGroup(const Options &o, const Dataset &ds, Report &report) {
  Opened lib(ds);
  lib.setUp(0, nullptr);
  DIO *dio = lib.dio();
  eDIORewind(dio, 0, 1);
  const int32_t n = lDIOGetNumRecs(dio, 0);
  const std::vector<int32_t> positions(dio->recOff[0], dio->recOff[0] + n);
  DrawReader pread(ds, positions, false), mapped(ds, positions, true);
  // The same draws read by the caller in batches of 256 through the file
  // service's batch read on the library's own descriptor: what a record
  // interface that names the next records ahead gains.
  const std::vector<int64_t> wide(positions.begin(), positions.end());
  const int32_t want = (ds.recWords - 1) * 4;
  std::vector<uint32_t> batch(static_cast<size_t>(256) * static_cast<size_t>(ds.recWords - 1));
  auto batches = [&] {
    float acc = 0.0f;
    uint32_t x = 0;
    for (int32_t i = 0; i < n; i += 256) {
      const int32_t k = n - i < 256 ? n - i : 256;
      if (nXDIOReadBatch(dio->fd, wide.data() + i, nullptr, k, want, want, batch.data(), nullptr) != k) std::exit(3);
      for (int32_t r = 0; r < k; ++r) {
        const uint32_t *rec = batch.data() + static_cast<size_t>(r) * static_cast<size_t>(ds.recWords - 1);
        float v;
        std::memcpy(&v, rec + ds.nIn, 4);
        acc += v;
        x ^= rec[0];
      }
    }
    consume(acc + x);
  };
  const int rounds = o.roundsFor(ds.records > 100000 ? 7 : 15);
  const auto t = runInterleaved({{"file epoch", [&] { libEpoch(dio, n); }, nullptr},
                                 {"pread", [&] { pread.run(); }, nullptr},
                                 {"mmap reader", [&] { mapped.run(); }, nullptr}},
                                rounds);
  // Beside the reader in rounds of their own, so that the batches' buffer
  // does not change what the caches hold for the three above.
  const auto tb = runInterleaved({{"mmap reader", [&] { mapped.run(); }, nullptr}, {"batch reads", batches, nullptr}},
                                 rounds);
  const std::string sz = "_" + sizeName(ds) + o.tag;
  const bool noMap = !o.tag.empty();
  report.add("epoch_file/mmap_reader" + sz, "file-mode epoch", t[0], "mmap reader", t[2],
             noMap ? 0 : 1.5);
  report.add("epoch_file/pread" + sz, "file-mode epoch", t[0], "one pread per draw", t[1],
             noMap ? 1.05 : 0);
  report.add("pread/mmap_reader" + sz, "one pread per draw", t[1], "mmap reader", t[2], 0);
  report.add("batch_reads/mmap_reader" + sz, "nXDIOReadBatch, 256 draws a call", tb[1], "mmap reader", tb[0], 0);
}

void epochMemoryGroup(const Options &o, const Dataset &ds, Report &report, double target) {
  Opened lib(ds);
  lib.setUp(1, nullptr);
  DIO *dio = lib.dio();
  eDIORewind(dio, 0, 1);
  const int32_t n = lDIOGetNumRecs(dio, 0);
  const std::vector<uint32_t *> records(dio->recPtr[0], dio->recPtr[0] + n);
  // Epochs of an in-cache set take a fraction of a millisecond: several per
  // sample keep the timer's and the machine's jitter out of the figure.
  const int32_t epochs = 1 + 2000000 / n;
  auto libEpochs = [&] {
    for (int32_t e = 0; e < epochs; ++e) libEpoch(dio, n);
  };
  auto loops = [&] {
    for (int32_t e = 0; e < epochs; ++e) pointerLoop(records, ds.nIn);
  };
  const auto t =
      runInterleaved({{"memory epoch", libEpochs, nullptr}, {"pointer loop", loops, nullptr}},
                     o.roundsFor(ds.records > 100000 ? 9 : 31));
  report.add("epoch_memory/pointer_loop_" + sizeName(ds) + o.tag, "memory-mode epoch", t[0],
             "pointer loop", t[1], target);
}

void shuffleGroup(const Options &o, const Dataset &ds, Report &report) {
  Opened opened(ds);
  opened.setUp(1, nullptr);
  DIO *dio = opened.dio();
  const int32_t n = lDIOGetNumRecs(dio, 0);
  std::vector<uint32_t *> copy(dio->recPtr[0], dio->recPtr[0] + n);
  std::mt19937 engine(42);
  // As for the epochs: several shuffles per sample when the list is short.
  const int32_t reps = 1 + 1000000 / n;
  auto lib = [&] {
    for (int32_t i = 0; i < reps; ++i) eDIORewind(dio, 0, 1);
  };
  auto stl = [&] {
    for (int32_t i = 0; i < reps; ++i) std::shuffle(copy.begin(), copy.end(), engine);
  };
  const auto t = runInterleaved({{"shuffle list 0", lib, nullptr}, {"std::shuffle", stl, nullptr}},
                                o.roundsFor(15));
  report.add("shuffle/std_shuffle_" + std::to_string(n) + o.tag, "shuffle of list 0", t[0],
             "std::shuffle, mt19937", t[1], 0.65);
}

// Median over a few children: the resident-set figures of one child are
// only as exact as the kernel's counters at the moment it asks.
bool medianPeak(const std::string &exe, const char *mode, const Dataset &ds, Peak *peak) {
  std::vector<double> resident;
  for (int i = 0; i < 5; ++i) {
    if (!measurePeak(exe, mode, ds.path, peak)) return false;
    resident.push_back(static_cast<double>(peak->residentBytes));
  }
  peak->residentBytes = static_cast<int64_t>(medianOf(resident));
  return true;
}

void peakGroup(const std::string &exe, const Dataset &ds, Report &report) {
  Peak base{}, p{};
  if (!medianPeak(exe, "open", ds, &base)) {
    std::fprintf(stderr, "peak memory child failed\n");
    return;
  }
  const char *modes[3] = {"memory", "packed", "file"};
  for (const char *mode : modes) {
    if (!medianPeak(exe, mode, ds, &p)) {
      std::fprintf(stderr, "peak memory child (%s) failed\n", mode);
      continue;
    }
    const double grown = static_cast<double>(p.residentBytes - base.residentBytes);
    report.add(std::string("peak_") + mode + "/block_" + sizeName(ds),
               std::string(mode) + " set-up, peak RSS", grown, "set-up block + class table",
               static_cast<double>(p.blockBytes), std::strcmp(mode, "memory") == 0 ? 1.05 : 0,
               true);
  }
}

void scalingGroup(const Options &o, const Dataset sets[3], Report &report) {
  const auto t = runInterleaved(
      {setUpCase("memory N", sets[0], 1, nullptr), setUpCase("memory 4N", sets[1], 1, nullptr),
       setUpCase("memory 16N", sets[2], 1, nullptr), setUpCase("file N", sets[0], 0, nullptr),
       setUpCase("file 4N", sets[1], 0, nullptr), setUpCase("file 16N", sets[2], 0, nullptr)},
      o.roundsFor(9));
  const std::string n = std::to_string(sets[0].records);
  report.add("setup_memory_4n/n_" + n, "memory set-up, 4N", t[1], "memory set-up, N", t[0], 4.25);
  report.add("setup_memory_16n/n_" + n, "memory set-up, 16N", t[2], "memory set-up, N", t[0], 17);
  report.add("setup_file_4n/n_" + n, "file set-up, 4N", t[4], "file set-up, N", t[3], 4.25);
  report.add("setup_file_16n/n_" + n, "file set-up, 16N", t[5], "file set-up, N", t[3], 17);
}

std::string selfPath(const char *argv0) {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return argv0;
  buf[n] = 0;
  return buf;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: dtio_bench [--data DIR] [--records N] [--small N] [--set-records N] [--rounds R]\n"
      "                  [--set-setup-records N] [--cgroup-mb M]\n"
      "                  [--only setup,classes,epoch_file,epoch_memory,shuffle,peak,scaling,sets,set_setup]\n"
      "                  [--no-child]\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak-child") == 0)
    return peakChildMain(argv[2], argv[3]);
  Options o;
  const char *env = std::getenv("QORV_BENCH_DATA");
  o.data = env != nullptr && *env ? env : QORV_BENCH_DEFAULT_DATA;
  std::vector<std::string> passOn;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--no-child") {
      o.child = false;
    } else if (!hasValue) {
      return usage();
    } else if (a == "--data") {
      o.data = argv[++i];
    } else if (a == "--records") {
      o.records = std::atoi(argv[++i]);
    } else if (a == "--small") {
      o.small = std::atoi(argv[++i]);
    } else if (a == "--set-records") {
      o.setRecords = std::atoi(argv[++i]);
    } else if (a == "--set-setup-records") {
      o.setSetupRecords = std::atoi(argv[++i]);
    } else if (a == "--cgroup-mb") {
      o.cgroupMb = std::atoll(argv[++i]);
    } else if (a == "--rounds") {
      o.rounds = std::atoi(argv[++i]);
    } else if (a == "--tag") {
      o.tag = argv[++i];
    } else if (a == "--only") {
      std::stringstream s(argv[++i]);
      for (std::string g; std::getline(s, g, ',');) o.only.insert(g);
    } else {
      return usage();
    }
    if (a != "--only" && a != "--tag" && a != "--no-child") {
      passOn.push_back(a);
      passOn.push_back(argv[i]);
    }
  }
  if (o.records < 16 || o.small < 16 || int64_t{o.small} * 16 * 444 > INT32_MAX ||
      int64_t{o.records} * 444 > INT32_MAX || o.setRecords < 16 || int64_t{o.setRecords} * 444 > INT32_MAX || o.setSetupRecords < 16 ||
      int64_t{o.setSetupRecords} * 444 > INT32_MAX || o.cgroupMb < 16)
    return usage();
  ::mkdir(o.data.c_str(), 0777);
  const std::string exe = selfPath(argv[0]);
  std::printf("data directory %s; large set %d records, small set %d records\n", o.data.c_str(),
              o.records, o.small);
  std::fflush(stdout);

  Dataset big = ensureDataset(o.data, 10, o.records);
  Dataset small = ensureDataset(o.data, 10, o.small);
  Report report;
  if (o.want("setup")) {
    setupGroup(o, big, report);
    setupGroup(o, small, report);
  }
  if (o.want("classes")) {
    classesGroup(o, small, ensureDataset(o.data, 1, sameBytes(small)), report);
    classesGroup(o, big, ensureDataset(o.data, 1, sameBytes(big)), report);
  }
  if (o.want("epoch_file")) {
    epochFileGroup(o, big, report);
    epochFileGroup(o, small, report);
  }
  if (o.want("epoch_memory")) {
    epochMemoryGroup(o, small, report, 3.0);
    epochMemoryGroup(o, big, report, 1.5);
  }
  if (o.want("shuffle")) {
    shuffleGroup(o, big, report);
    shuffleGroup(o, small, report);
  }
  if (o.want("peak")) peakGroup(exe, big, report);
  if (o.want("scaling")) {
    const Dataset sets[3] = {small, ensureDataset(o.data, 10, 4 * o.small),
                             ensureDataset(o.data, 10, 16 * o.small)};
    scalingGroup(o, sets, report);
  }
  if (o.want("sets")) {
    const Dataset whole = ensureDataset(o.data, 10, o.setRecords);
    setsGroup(whole, ensureSet(whole, 4), o.roundsFor(7), o.tag, report);
  }
  if (o.asked("set_setup")) {
    const Dataset whole = ensureDataset(o.data, 10, o.setSetupRecords);
    setSetupGroup(ensureSet(whole, 8), o.roundsFor(5), o.cgroupMb, o.tag, report);
  }
  report.print();

  if (o.child && o.tag.empty() && (o.want("epoch_file") || o.want("sets"))) {
    std::printf("file-mode epochs again with QORV_FILE_NO_MMAP=1:\n");
    std::vector<std::string> args = passOn;
    std::string groups;
    for (const char *g : {"epoch_file", "sets"})
      if (o.want(g)) groups += groups.empty() ? g : std::string(",") + g;
    for (const std::string &a : {std::string("--only"), groups, std::string("--tag"), std::string("_nomap")})
      args.push_back(a);
    if (runWithEnv(exe, args, "QORV_FILE_NO_MMAP", "1") != 0) return 1;
  }
  return 0;
}
