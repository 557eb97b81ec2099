// Benchmarks of the library against baselines measured in the same run.
//
// Every library case "<name>/lib" has a baseline "<name>/raw" that moves the
// same bytes with the host services directly (or walks the same arrays by
// hand); the ratio lib/raw is printed after the runs.  Set-up also reports
// its block size against the bytes of the records it holds.
//
//   dtio_bench [--benchmark_filter=...] [--benchmark_repetitions=5]
//   QORV_BENCH_RECORDS=n sets the dataset size (default 100000 records).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "host/qorv_mem.h"
#include "host/qorv_parm.h"
#include "host/qorv_rand.h"

namespace {

// 37 words, or 148 bytes: a flag word, then 32 inputs, then 4 outputs. The raw cases rely on this
// order when they index into a record.
constexpr int32_t kIn = 32, kOut = 4, kRecWords = 1 + kIn + kOut;

// Called again and again by the cases, so the variable must not change during a run: the loop
// bounds and the file's record count both come from here.
int32_t records() {
  const char *env = std::getenv("QORV_BENCH_RECORDS");
  return env ? std::atoi(env) : 100000;
}

const std::string &datasetPath() {
  // The static initialiser runs once, on the first call, so the file is written a single time
  // however many cases ask for the path.
  static const std::string path = [] {
    std::string p = "dtio_bench.dio";
    MH h = mhDIONew(p.c_str(), kIn, kOut, 0, 1);
    std::vector<uint32_t> rec(kRecWords);
    for (int32_t r = 0; r < records(); ++r) {
      // Eight of ten records go to list 0 and one each to lists 1 and 2; 100000 records split into
      // 80000, 10000 and 10000.
      rec[0] = (r % 10 < 8) ? DIO_REC_SET0 : (r % 10 == 8 ? DIO_REC_SET1 : DIO_REC_SET2);
      for (int32_t i = 0; i < kIn; ++i) rec[1 + i] = static_cast<uint32_t>(r * 31 + i);
      for (int32_t k = 0; k < kOut; ++k) {
        // One-hot on r mod 4; memcpy puts the float's bits in a word of the record without
        // breaking aliasing rules.
        float v = (r % kOut == k) ? 1.0f : 0.0f;
        std::memcpy(&rec[1 + kIn + k], &v, 4);
      }
      eDIOWriteRec(h, rec.data(), 0, -1);
    }
    eDIOClose(h);
    return p;
  }();
  return path;
}

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

void setBytes(benchmark::State &state, int64_t perIteration) {
  state.SetBytesProcessed(state.iterations() * perIteration);
}

// ---- Appending records -------------------------------------------------------
void BM_Append_lib(benchmark::State &state) {
  std::vector<uint32_t> rec(kRecWords, 0x1);
  for (auto _ : state) {
    // Created anew in each iteration, so creating and closing the file are timed as well, as in
    // the raw case.
    MH h = mhDIONew("dtio_bench_w.dio", kIn, kOut, 0, 1);
    for (int32_t r = 0; r < records(); ++r) eDIOWriteRec(h, rec.data(), 0, -1);
    eDIOClose(h);
  }
  setBytes(state, int64_t{records()} * kRecWords * 4);
}
void BM_Append_raw(benchmark::State &state) {
  std::vector<uint32_t> rec(kRecWords, 0x1);
  for (auto _ : state) {
    int32_t fd = nXDIOOpen("dtio_bench_w.dio", XDIO_OPEN_CREATE, 0);
    for (int32_t r = 0; r < records(); ++r) nXDIOWrite(fd, rec.data(), kRecWords * 4);
    nXDIOClose(fd);
  }
  setBytes(state, int64_t{records()} * kRecWords * 4);
}

// ---- Reading records by increasing index ------------------------------------
void BM_ReadSequential_lib(benchmark::State &state) {
  MH h = mhDIOOpen(datasetPath().c_str());
  std::vector<uint32_t> rec(kRecWords);
  for (auto _ : state)
    for (int32_t r = 0; r < records(); ++r) eDIOReadRec(h, rec.data(), r);
  eDIOClose(h);
  setBytes(state, int64_t{records()} * kRecWords * 4);
}
void BM_ReadSequential_raw(benchmark::State &state) {
  int32_t fd = nXDIOOpen(datasetPath().c_str(), XDIO_OPEN_READ, 0);
  std::vector<uint32_t> rec(kRecWords);
  for (auto _ : state) {
    // Back to the first record, past the 44-byte header; without this the second iteration would
    // start at the end of the file.
    lXDIOSeek(fd, 44, XDIO_SEEK_SET);
    for (int32_t r = 0; r < records(); ++r) nXDIORead(fd, rec.data(), kRecWords * 4);
  }
  nXDIOClose(fd);
  setBytes(state, int64_t{records()} * kRecWords * 4);
}

// ---- Set-up ------------------------------------------------------------------
void setUpCase(benchmark::State &state, int32_t inMemory, const uint32_t *selection) {
  MH h = mhDIOOpen(datasetPath().c_str());
  for (auto _ : state) {
    if (eDIOSetUp(h, inMemory, selection, 0) != DIO_OK) state.SkipWithError("set-up failed");
    // Released inside the loop so that the next set-up starts afresh; its cost counts, as vFree's
    // does in the raw memory case.
    eDIOFree(h);
  }
  // The loop has freed its last block, so one more set-up, untimed, provides a block to measure.
  eDIOSetUp(h, inMemory, selection, 0);
  DIO *dio = objectOf(h);
  const double held = double(records()) * kRecWords * 4;
  // The block's length up to the end of selStore is set against all record bytes, selected or not.
  // With 16 inputs and 4 outputs kept, those words alone come to 20 / 37, about 0.54.
  const char *end = reinterpret_cast<const char *>(dio->selStore + dio->selWords);
  state.counters["block/records"] = double(end - static_cast<const char *>(dio->block)) / held;
  eDIOClose(h);
  setBytes(state, int64_t{records()} * kRecWords * 4);
}
void BM_SetUpMemory_lib(benchmark::State &state) { setUpCase(state, 1, nullptr); }
void BM_SetUpMemory_raw(benchmark::State &state) {
  int32_t fd = nXDIOOpen(datasetPath().c_str(), XDIO_OPEN_READ, 0);
  // The read takes a 32-bit count, so the records must stay below 2^31 bytes, about 14.5 million
  // of them.
  const int32_t bytes = records() * kRecWords * 4;
  for (auto _ : state) {
    void *block = vpMalloc(static_cast<uint32_t>(bytes));
    std::memset(block, 0, static_cast<size_t>(bytes));
    lXDIOSeek(fd, 44, XDIO_SEEK_SET);
    nXDIORead(fd, block, bytes);
    benchmark::DoNotOptimize(block);
    vFree(block);
  }
  nXDIOClose(fd);
  setBytes(state, bytes);
}
void BM_SetUpPacked_lib(benchmark::State &state) {
  const uint32_t everyOther = 0x55555555u;  // 16 of the 32 inputs
  setUpCase(state, 1, &everyOther);
}
void BM_SetUpPacked_raw(benchmark::State &state) {
  // One read per record into a buffer, the selected words copied out.
  int32_t fd = nXDIOOpen(datasetPath().c_str(), XDIO_OPEN_READ, 0);
  std::vector<uint32_t> rec(kRecWords), packed(size_t(records()) * (16 + kOut));
  for (auto _ : state) {
    lXDIOSeek(fd, 44, XDIO_SEEK_SET);
    // Starts over at the front in each iteration; a record adds 16 + 4 words, which is just what
    // packed was sized for.
    uint32_t *to = packed.data();
    for (int32_t r = 0; r < records(); ++r) {
      nXDIORead(fd, rec.data(), kRecWords * 4);
      for (int32_t i = 0; i < kIn; i += 2) *to++ = rec[1 + i];
      for (int32_t k = 0; k < kOut; ++k) *to++ = rec[1 + kIn + k];
    }
    benchmark::DoNotOptimize(packed.data());
  }
  nXDIOClose(fd);
  setBytes(state, int64_t{records()} * kRecWords * 4);
}
void BM_SetUpFile_lib(benchmark::State &state) { setUpCase(state, 0, nullptr); }
void BM_SetUpFile_raw(benchmark::State &state) {
  int32_t fd = nXDIOOpen(datasetPath().c_str(), XDIO_OPEN_READ, 0);
  std::vector<uint32_t> rec(kRecWords);
  std::vector<int32_t> offsets(static_cast<size_t>(records()));
  for (auto _ : state) {
    lXDIOSeek(fd, 44, XDIO_SEEK_SET);
    for (int32_t r = 0; r < records(); ++r) {
      // A seek by 0 returns the current position, and 4 more skips the flag word: the first
      // entries are 48 and 196.
      offsets[static_cast<size_t>(r)] = lXDIOSeek(fd, 0, XDIO_SEEK_CUR) + 4;
      nXDIORead(fd, rec.data(), kRecWords * 4);
    }
    benchmark::DoNotOptimize(offsets.data());
  }
  nXDIOClose(fd);
  setBytes(state, int64_t{records()} * kRecWords * 4);
}

// ---- Serving an epoch of list 0 -------------------------------------------------
void epochCase(benchmark::State &state, int32_t inMemory) {
  MH h = mhDIOOpen(datasetPath().c_str());
  // Passed by address, so it is kept in scope until after eDIOClose.
  uint64_t seed = 42;
  eDIOSetUp(h, inMemory, nullptr, reinterpret_cast<uintptr_t>(&seed));
  DIO *dio = objectOf(h);
  const int32_t n = lDIOGetNumRecs(dio, 0);
  for (auto _ : state) {
    float sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      void *in;
      float *out;
      eDIOGetNxtData(dio, 0, 1, &in, &out);
      sum += out[0];
    }
    benchmark::DoNotOptimize(sum);
  }
  eDIOClose(h);
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_EpochMemory_lib(benchmark::State &state) { epochCase(state, 1); }
void BM_EpochMemory_raw(benchmark::State &state) {
  // The same walk over an array of record addresses, reshuffled per epoch.
  MH h = mhDIOOpen(datasetPath().c_str());
  eDIOSetUp(h, 1, nullptr, 0);
  DIO *dio = objectOf(h);
  const int32_t n = lDIOGetNumRecs(dio, 0);
  // A copy of the addresses, not of the records: they still point into the object's memory, so h
  // stays open until the loop is over.
  std::vector<uint32_t *> list(dio->recPtr[0], dio->recPtr[0] + n);
  uint64_t seed = 42;
  for (auto _ : state) {
    // Fisher-Yates: entry i swaps with one from i to n - 1. With n = 5 and i = 3 the remainder is
    // 0 or 1, so entry 3 or 4; the last entry swaps with itself. The cast to unsigned keeps the
    // remainder from going negative.
    for (uint32_t i = 0; i < uint32_t(n); ++i)
      std::swap(list[i], list[i + uint32_t(lNWRand(reinterpret_cast<uintptr_t>(&seed))) % (n - i)]);
    float sum = 0;
    for (uint32_t *p : list) {
      float v;
      // The addresses point at a record's first input, so 32 words on is the first output.
      std::memcpy(&v, p + kIn, 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  eDIOClose(h);
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_EpochFile_lib(benchmark::State &state) { epochCase(state, 0); }
void BM_EpochFile_raw(benchmark::State &state) {
  MH h = mhDIOOpen(datasetPath().c_str());
  eDIOSetUp(h, 0, nullptr, 0);
  DIO *dio = objectOf(h);
  const int32_t n = lDIOGetNumRecs(dio, 0);
  std::vector<int32_t> list(dio->recOff[0], dio->recOff[0] + n);
  // The offsets are copied, so the handle can go before timing starts.
  eDIOClose(h);
  int32_t fd = nXDIOOpen(datasetPath().c_str(), XDIO_OPEN_READ, 0);
  std::vector<uint32_t> rec(kRecWords);
  uint64_t seed = 42;
  for (auto _ : state) {
    for (uint32_t i = 0; i < uint32_t(n); ++i)
      std::swap(list[i], list[i + uint32_t(lNWRand(reinterpret_cast<uintptr_t>(&seed))) % (n - i)]);
    float sum = 0;
    for (int32_t pos : list) {
      lXDIOSeek(fd, pos, XDIO_SEEK_SET);
      // The offsets lie past the flag word, so 36 words complete the record and output 0 is at
      // index 32, not 33.
      nXDIORead(fd, rec.data(), (kRecWords - 1) * 4);
      float v;
      std::memcpy(&v, &rec[kIn], 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  nXDIOClose(fd);
  state.SetItemsProcessed(state.iterations() * n);
}

// The _lib and _raw endings matter: PrintRatios pairs the cases by them.
BENCHMARK(BM_Append_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Append_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSequential_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSequential_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpMemory_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpMemory_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpPacked_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpPacked_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpFile_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetUpFile_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpochMemory_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpochMemory_raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpochFile_lib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EpochFile_raw)->Unit(benchmark::kMillisecond);

// Collects the real time of every case (the median when repetitions are
// asked for) so that each library case can be set against its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = run.run_name.function_name;
      // A median replaces whatever was stored and is not overwritten by single runs; without one,
      // the last run of a case stands.
      if (median || !medians_.count(name)) times_[name] = run.GetAdjustedRealTime();
      if (median) medians_.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\n%-22s %12s\n", "case", "lib / raw");
    for (const auto &entry : times_) {
      const std::string &name = entry.first;
      size_t at = name.rfind("_lib");
      // The ending must be the very end of the name: in BM_EpochFile_lib it starts at 12, and 12 +
      // 4 is the length, 16.
      if (at == std::string::npos || at + 4 != name.size()) continue;
      auto raw = times_.find(name.substr(0, at) + "_raw");
      // Also passes over a case whose partner was filtered out.
      if (raw == times_.end() || raw->second <= 0) continue;
      std::printf("%-22s %12.2f\n", name.substr(3, at - 3).c_str(), entry.second / raw->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the file now, so that no case pays for it inside its timing.
  datasetPath();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::remove("dtio_bench_w.dio");
  std::remove("dtio_bench.dio");
  benchmark::Shutdown();
  return 0;
}
