// Threads on the shipped libraries: dataset workers, each with its own files
// and objects, creating, writing, continuing, setting up, drawing and closing
// at once, while handle workers register, look up and retire handles.  Run
// under ThreadSanitizer by the tsan suite.  Every worker's outcome (a digest
// of every result it saw) must equal the outcome of the same worker run
// alone, one after the other, in a single thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "host/qorv_mem.h"
#include "host/qorv_parm.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int kDatasetWorkers = 8;
constexpr int kHandleWorkers = 4;
constexpr int kRounds = 20;
constexpr int kHandleRounds = 5000;

// What a worker saw: a digest of every status, ID and delivered word, and how
// many library or service calls it made.
struct Outcome {
  uint64_t digest = 1469598103934665603u;
  int64_t calls = 0;
  int64_t unexpected = 0;  // failures of calls that must succeed
  bool operator==(const Outcome &o) const { return digest == o.digest && calls == o.calls; }

  int64_t note(int64_t value) {
    ++calls;
    mix(static_cast<uint64_t>(value));
    return value;
  }
  // A call that must succeed: its status, or whether the result was wrong.
  void ok(int64_t status) {
    if (note(status) != 0) ++unexpected;
  }
  void mix(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      digest ^= (v >> (8 * i)) & 0xFF;
      digest *= 1099511628211u;
    }
  }
  void mixWords(const void *p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      uint32_t w;
      std::memcpy(&w, static_cast<const uint8_t *>(p) + 4 * i, 4);
      mix(w);
    }
  }
};

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

// One dataset worker: its shape and contents follow from its number alone.
Outcome datasetWorker(int worker, const std::string &path) {
  Outcome o;
  const int32_t nIn = 3 + worker % 5, nOut = 1 + worker % 3, recWords = 1 + nIn + nOut;
  const char *file = path.c_str();
  for (int round = 0; round < kRounds; ++round) {
    uint32_t x = static_cast<uint32_t>(worker * 7919 + round * 104729 + 1);
    auto next = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      return x;
    };
    std::vector<uint32_t> rec(static_cast<size_t>(recWords));
    auto fill = [&] {
      rec[0] = (next() % 7) + 1;  // in at least one list
      for (int32_t i = 1; i <= nIn; ++i) rec[static_cast<size_t>(i)] = next();
      for (int32_t k = 0; k < nOut; ++k) {
        float f = static_cast<float>(next() % 3) * 0.5f;  // a few classes
        std::memcpy(&rec[static_cast<size_t>(1 + nIn + k)], &f, 4);
      }
    };

    // Create, append, overwrite, rewrite flags, close.
    MH h = mhDIONew(file, nIn, nOut, worker, 1);
    o.ok(h == 0);
    const int records = 20 + (worker + round) % 17;
    for (int r = 0; r < records; ++r) {
      fill();
      o.ok(eDIOWriteRec(h, rec.data(), 0, -1));
    }
    for (int r = 0; r < 5; ++r) {
      fill();
      o.ok(eDIOWriteRec(h, rec.data(), r & 1, static_cast<int32_t>(next() % records)));
    }
    o.ok(eDIOClose(h));

    // Continue it, with a set-up on the writable object in between.
    uint64_t generator = static_cast<uint64_t>(worker) << 32 | static_cast<uint64_t>(round);
    h = mhDIONew(file, nIn, nOut, worker, 0);
    o.ok(h == 0);
    for (int r = 0; r < 7; ++r) {
      fill();
      o.ok(eDIOWriteRec(h, rec.data(), 0, -1));
    }
    o.ok(eDIOSetUp(h, 1, nullptr, reinterpret_cast<uintptr_t>(&generator)));
    o.note(objectOf(h)->hdr.nRecs);
    o.ok(eDIOClose(h));

    // Read it back in each mode.
    h = mhDIOOpen(file);
    o.ok(h == 0);
    DIO *dio = objectOf(h);
    const uint32_t selection[1] = {0x5u};
    for (int mode = 0; mode < 3; ++mode) {
      o.ok(eDIOSetUp(h, mode != 0, mode == 2 ? selection : nullptr,
                       reinterpret_cast<uintptr_t>(&generator)));
      int32_t flags[4];
      o.ok(eDIOCheckFlags(dio, &flags[0], &flags[1], &flags[2], &flags[3]));
      o.mixWords(flags, 4);
      float *means, *weights, *aux;
      o.ok(eDIOGetFCPtrs(dio, &means, &weights, &aux));
      o.mixWords(means, nOut == 1 ? 2 : nOut);
      o.mixWords(weights, nOut == 1 ? 2 : nOut);
      o.ok(eDIORewind(dio, 0, 1));
      for (int d = 0; d < 2 * dio->hdr.nSet[0] + 3; ++d) {
        void *in;
        float *out;
        int32_t id;
        o.note(eDIONxtDataID(dio, 0, 1, &id));
        o.note(id);
        if (o.note(eDIOGetNxtData(dio, 3, 1, &in, &out)) == DIO_OK) {
          o.mixWords(in, dio->nInUsed);
          o.mixWords(out, nOut);
        }
      }
      int32_t chunk[9];
      o.ok(eDIODataChunk(dio, 1, 9, chunk));
      o.mixWords(chunk, 9);
      for (int32_t id = 0; id < dio->hdr.nRecs; ++id) {
        void *in;
        float *out;
        o.ok(eDIODataByID(dio, id, &in, &out));
        o.mixWords(in, dio->nInUsed);
        o.mixWords(out, nOut);
        o.note(nDIOGetClass(dio, id));
      }
    }
    std::vector<uint32_t> back(static_cast<size_t>(recWords));
    o.ok(eDIOReadRec(h, back.data(), dio->hdr.nRecs - 1));
    o.mixWords(back.data(), recWords);
    o.ok(eDIOClose(h));
  }
  return o;
}

// One handle worker: registers blocks, looks them up, retires them (by
// releasing the block, or explicitly first), and checks that a retired
// handle names nothing.  Handle values depend on the other threads, so only
// whether each lookup named the right object goes into the outcome.
Outcome handleWorker(int worker) {
  Outcome o;
  struct Live {
    void *block;
    MH handle;
  };
  std::vector<Live> live;
  uint32_t x = static_cast<uint32_t>(worker + 1) * 2654435761u;
  for (int i = 0; i < kHandleRounds; ++i) {
    x = x * 1664525u + 1013904223u;
    if (live.size() < 16 && (x >> 28) < 10) {
      void *block = vpMalloc(32);
      MH h = mhMemt2MH(&block);
      o.ok(h == 0);
      o.ok(mhMemt2MH(&block) != h);  // one object, one handle
      live.push_back(Live{block, h});
    } else if (!live.empty()) {
      const size_t pick = (x >> 8) % live.size();
      const Live gone = live[pick];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
      if (x & 1) vMHRetireMemt(gone.block);
      vFree(gone.block);
      o.ok(vpMH2Memt(nullptr, gone.handle) != nullptr);
    }
    for (const Live &l : live) {
      void *block = nullptr;
      o.ok(vpMH2Memt(&block, l.handle) != l.block || block != l.block);
    }
  }
  for (const Live &l : live) vFree(l.block);
  return o;
}

// Starts every worker at once, as far as threads can be made to.
class StartLine {
 public:
  explicit StartLine(int n) : waiting_(n) {}
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(m_);
    if (--waiting_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_;
};

TEST(Concurrency, EveryThreadSeesWhatItSeesAlone) {
  TempDir alone, together;
  std::vector<Outcome> reference;
  for (int w = 0; w < kDatasetWorkers; ++w)
    reference.push_back(datasetWorker(w, alone.path("ds" + std::to_string(w) + ".dio")));
  for (int w = 0; w < kHandleWorkers; ++w) reference.push_back(handleWorker(w));

  std::vector<Outcome> outcomes(reference.size());
  std::vector<std::thread> threads;
  StartLine start(kDatasetWorkers + kHandleWorkers);
  for (int w = 0; w < kDatasetWorkers; ++w) {
    threads.emplace_back([&, w] {
      const std::string path = together.path("ds" + std::to_string(w) + ".dio");
      start.arriveAndWait();
      outcomes[static_cast<size_t>(w)] = datasetWorker(w, path);
    });
  }
  for (int w = 0; w < kHandleWorkers; ++w) {
    threads.emplace_back([&, w] {
      start.arriveAndWait();
      outcomes[static_cast<size_t>(kDatasetWorkers + w)] = handleWorker(w);
    });
  }
  for (auto &t : threads) t.join();

  int64_t datasetCalls = 0, handleCalls = 0;
  for (size_t w = 0; w < reference.size(); ++w) {
    EXPECT_EQ(outcomes[w].digest, reference[w].digest) << "worker " << w;
    EXPECT_EQ(outcomes[w].calls, reference[w].calls) << "worker " << w;
    (w < kDatasetWorkers ? datasetCalls : handleCalls) += outcomes[w].calls;
  }
  // The reference run itself is right: every call that must succeed did.
  for (const Outcome &r : reference) EXPECT_EQ(r.unexpected, 0);
  std::printf("%d dataset threads: %lld calls; %d handle threads: %lld calls; all at once\n",
              kDatasetWorkers, static_cast<long long>(datasetCalls), kHandleWorkers,
              static_cast<long long>(handleCalls));
}

// Descriptors of one file on different threads: one thread writes while
// others open, read (through read-ahead buffers and mappings) and close.
// The counters the descriptors of a file share must be race-free; once the
// writer has finished, every reader reads what it wrote.
TEST(Concurrency, DescriptorsOfOneFileOnDifferentThreads) {
  TempDir tmp;
  const std::string path = tmp.path("shared.bin");
  constexpr int32_t kBytes = 1 << 18, kReaders = 4, kPasses = 20;
  TempDir::write(path, std::vector<uint8_t>(kBytes, 0));
  std::atomic<bool> written{false};
  std::vector<int> stale(kReaders, 0);
  StartLine start(kReaders + 1);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const int32_t fd = nXDIOOpen(path.c_str(), XDIO_OPEN_UPDATE, 0);
    start.arriveAndWait();
    std::vector<uint8_t> block(4096);
    for (int pass = 1; pass <= kPasses; ++pass) {
      std::fill(block.begin(), block.end(), static_cast<uint8_t>(pass));
      lXDIOSeek(fd, 0, XDIO_SEEK_SET);
      for (int32_t at = 0; at < kBytes; at += 4096) nXDIOWrite(fd, block.data(), 4096);
    }
    nXDIOClose(fd);
    written = true;
  });
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&, t] {
      start.arriveAndWait();
      std::vector<uint8_t> rec(300);
      const int32_t fd = nXDIOOpen(path.c_str(), t % 2 ? XDIO_OPEN_READ : XDIO_OPEN_UPDATE, 0);
      for (bool last = false; !last;) {
        last = written.load();  // after the writer's end: one more pass that must see it all
        nXDIOClose(nXDIOOpen(path.c_str(), XDIO_OPEN_READ, 0));  // the file's record shared meanwhile
        // Back into what the last pass left buffered, then a pass from the start.
        lXDIOSeek(fd, kBytes - 3000, XDIO_SEEK_SET);
        if (nXDIORead(fd, rec.data(), 300) == 300 && last && (rec[0] != kPasses || rec[299] != kPasses))
          ++stale[static_cast<size_t>(t)];
        lXDIOSeek(fd, 0, XDIO_SEEK_SET);
        for (int32_t at = 0; at + 300 <= kBytes; at += 300)
          if (nXDIORead(fd, rec.data(), 300) == 300 && last && (rec[0] != kPasses || rec[299] != kPasses))
            ++stale[static_cast<size_t>(t)];
      }
      nXDIOClose(fd);
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(stale, std::vector<int>(kReaders, 0));
}

}  // namespace
