// Fuzz target: a dataset file as a hostile user might hand it over, driven
// through every public function on the in-memory host doubles.
//
// Input: kControlBytes control bytes (see Control), then the bytes of the
// file.  The target opens the file and sets it up, draws, retrieves every ID,
// classifies, reads records, then continues the dataset with mhDIONew, writes
// records and closes it, and reads the result back.  Besides what the
// sanitizers catch, it aborts when a result contradicts the file (an ID that
// is not in its list, data that differs from the record's bytes, a write that
// was acknowledged but is not in the file) or when a descriptor or a block
// outlives the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"
#include "tests/doubles/host_doubles.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t kControlBytes = 16;
constexpr const char *kPath = "fuzz.dio";
constexpr int64_t kMaxIds = 300;           // IDs retrieved one by one
constexpr int64_t kMaxRecordBytes = 1 << 16;  // larger records are not written
constexpr int32_t kMaxSelectionWords = 1 << 12;

// The control bytes, named.
struct Control {
  uint8_t steps;      // which passes and calls run (kStep*)
  uint8_t mode;       // set-up: bit 0 memory, bit 1 with a selection; bits 2, 3 the same
                      // for the set-up after eDIOFree
  int8_t list;        // list drawn from; taken modulo 6, less 1: -1 to 4
  uint8_t draws;      // IDs and records drawn
  int8_t chunk;       // eDIODataChunk count (may be negative)
  int32_t probeId;    // one more ID for retrieval, class lookup and record reads
  int8_t nIn, nOut;   // mhDIONew arguments
  uint8_t writes;     // low nibble: appends; high nibble: overwrites
  uint8_t flagSeed;   // flag words of written records
  uint16_t maskSeed;  // selection masks
};

enum : uint8_t {
  kStepRead = 0x01,      // mhDIOOpen, set-up, draws, retrieval
  kStepContinue = 0x02,  // mhDIONew over the file, writes, close, check
  kStepCreate = 0x04,    // ... with the create flag
  kStepWriterSetUp = 0x08,
  kStepVarSel = 0x10,
  kStepShuffle = 0x20,
  kStepWrap = 0x40,
  kStepFree = 0x80,  // eDIOFree, then set-up again
};

Control parseControl(const uint8_t *p) {
  Control c;
  c.steps = p[0];
  c.mode = p[1];
  c.list = static_cast<int8_t>(p[2]);
  c.draws = p[3];
  c.chunk = static_cast<int8_t>(p[4]);
  std::memcpy(&c.probeId, p + 5, 4);
  c.nIn = static_cast<int8_t>(p[9]);
  c.nOut = static_cast<int8_t>(p[10]);
  c.writes = p[11];
  c.flagSeed = p[12];
  c.maskSeed = static_cast<uint16_t>(p[13] | (p[14] << 8));
  // p[15] seeds the generator word handed to set-up.
  return c;
}

uint32_t wordAt(const std::vector<uint8_t> &b, int64_t off) {
  uint32_t w;
  std::memcpy(&w, b.data() + off, 4);
  return w;
}

int32_t selWordsFor(int32_t nIn) { return nIn <= 0 ? 0 : ((nIn - 1) >> 5) + 1; }

// Inputs below n that mask selects, in order.
std::vector<uint32_t> gather(const std::vector<uint32_t> &mask, int32_t n,
                             const std::vector<uint32_t> &in) {
  std::vector<uint32_t> out;
  for (int32_t i = 0; i < n; ++i)
    if (static_cast<size_t>(i / 32) < mask.size() && (mask[i / 32] >> (i % 32)) & 1u)
      out.push_back(in[static_cast<size_t>(i)]);
  return out;
}

std::vector<uint32_t> maskFrom(uint16_t seed, int32_t words) {
  std::vector<uint32_t> m(static_cast<size_t>(words));
  uint32_t x = seed * 2654435761u + 1;
  for (auto &w : m) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    w = x;
  }
  return m;
}

volatile uint32_t gSink;

// Reads n words at p, so that the address sanitizer sees every one.
void touch(const void *p, int64_t n) {
  const auto *w = static_cast<const uint8_t *>(p);
  uint32_t acc = 0;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, w + 4 * i, 4);
    acc ^= v;
  }
  gSink = acc;
}

// What retrieval must deliver, worked out from the file's bytes alone.
struct Oracle {
  const std::vector<uint8_t> *bytes;
  DIOHdr hdr;
  std::vector<uint32_t> setupMask;  // empty when set-up kept every input
  std::vector<uint32_t> retrievalMask;  // empty when every held input is delivered

  int64_t recordStart(int32_t id) const {
    return hdr.dataOff + static_cast<int64_t>(id) * hdr.recWords * 4;
  }
  const std::vector<uint8_t> &file() const { return *bytes; }
  uint32_t flagOf(int32_t id) const { return wordAt(file(), recordStart(id)); }

  std::vector<uint32_t> inputsOf(int32_t id) const {
    std::vector<uint32_t> in;
    for (int32_t i = 0; i < hdr.nIn; ++i) in.push_back(wordAt(file(), recordStart(id) + 4 + 4 * i));
    if (!setupMask.empty()) in = gather(setupMask, hdr.nIn, in);
    if (!retrievalMask.empty()) in = gather(retrievalMask, static_cast<int32_t>(in.size()), in);
    return in;
  }

  void checkDelivered(int32_t id, const void *inputs, const float *outputs) const {
    FUZZ_CHECK(inputs != nullptr && outputs != nullptr);
    const std::vector<uint32_t> want = inputsOf(id);
    FUZZ_CHECK(want.empty() || std::memcmp(inputs, want.data(), want.size() * 4) == 0);
    const int64_t outAt = recordStart(id) + 4 + 4 * static_cast<int64_t>(hdr.nIn);
    FUZZ_CHECK(std::memcmp(outputs, file().data() + outAt, static_cast<size_t>(hdr.nOut) * 4) == 0);
  }

  bool inList(int32_t id, int32_t list) const {
    if (id < 0 || id >= hdr.nRecs) return false;
    const uint32_t flag = flagOf(id);
    return list == 3 ? (flag & 3u) != 0 : ((flag >> list) & 1u) != 0;
  }
};

// Everything a set-up object offers, checked against the file.
void exerciseSetUp(MH h, DIO *dio, const Control &c, Oracle &oracle) {
  const DIOHdr &hdr = dio->hdr;
  // A successful set-up vouches for the file holding every record.
  FUZZ_CHECK(static_cast<int64_t>(oracle.file().size()) >= oracle.recordStart(hdr.nRecs));

  int32_t flags[4];
  FUZZ_CHECK(eDIOCheckFlags(dio, &flags[0], &flags[1], &flags[2], &flags[3]) == DIO_OK);
  float *means, *weights, *aux;
  FUZZ_CHECK(eDIOGetFCPtrs(dio, &means, &weights, &aux) == DIO_OK);
  const int32_t nCls = hdr.nOut == 1 ? 2 : hdr.nOut;
  touch(means, nCls);
  touch(weights, nCls);
  touch(aux, nCls);

  const int32_t list = c.list % 6 - 1;
  const bool wrap = (c.steps & kStepWrap) != 0;
  eDIORewind(dio, list, (c.steps & kStepShuffle) != 0);
  for (int i = 0; i < c.draws; ++i) {
    int32_t id = -1;
    if (eDIONxtDataID(dio, list, wrap, &id) == DIO_OK) FUZZ_CHECK(oracle.inList(id, list));
    void *in = nullptr;
    float *out = nullptr;
    if (eDIOGetNxtData(dio, list, wrap, &in, &out) == DIO_OK) {
      touch(in, static_cast<int64_t>(oracle.inputsOf(0).size()));
      touch(out, hdr.nOut);
    }
  }
  if (c.chunk != 0) {
    std::vector<int32_t> ids(c.chunk > 0 ? static_cast<size_t>(c.chunk) : 1u, -1);
    if (eDIODataChunk(dio, list, c.chunk, ids.data()) == DIO_OK && c.chunk > 0)
      for (int32_t id : ids) FUZZ_CHECK(oracle.inList(id, list));
  }

  // Every ID, then the probe, with and without a retrieval selection.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!(c.steps & kStepVarSel)) break;
      oracle.retrievalMask = maskFrom(static_cast<uint16_t>(c.maskSeed ^ 0x5a5a), dio->selWords);
      FUZZ_CHECK(eDIOSetVarSel(h, oracle.retrievalMask.data()) == DIO_OK);
      for (int32_t w = 0; w < dio->selWords; ++w) {  // as stored: only inputs that exist
        int32_t left = hdr.nIn - 32 * w;
        if (left < 32) oracle.retrievalMask[static_cast<size_t>(w)] &= (1u << left) - 1u;
      }
    }
    const int64_t last = hdr.nRecs < kMaxIds ? hdr.nRecs : kMaxIds;
    for (int64_t i = -1; i <= last; ++i) {
      const int32_t id = i == last ? c.probeId : static_cast<int32_t>(i);
      void *in = nullptr;
      float *out = nullptr;
      const int32_t rc = eDIODataByID(dio, id, &in, &out);
      if (rc == DIO_OK) {
        FUZZ_CHECK(id >= 0 && id < hdr.nRecs);
        oracle.checkDelivered(id, in, out);
      } else {
        FUZZ_CHECK(in == nullptr && out == nullptr);
      }
      const int32_t cls = nDIOGetClass(dio, id);
      FUZZ_CHECK(cls >= -1 && (dio->classTab == nullptr || cls < dio->classTab->nClasses));
    }
  }
  FUZZ_CHECK(eDIOSetVarSel(h, nullptr) == DIO_OK);
  oracle.retrievalMask.clear();

  // Each list, drawn to its end, holds exactly the records whose flag word
  // names it (list 3: those of list 0, then those of list 1).
  if (hdr.nRecs <= kMaxIds) {
    for (int32_t k = 0; k < 4; ++k) {
      std::vector<int32_t> want, got;
      for (int32_t id = 0; id < hdr.nRecs; ++id) {
        const uint32_t flag = oracle.flagOf(id);
        if (k < 3 ? ((flag >> k) & 1u) : 0) want.push_back(id);
        if (k == 3 && (flag & 1u)) want.push_back(id);
        if (k == 3 && (flag & 2u)) want.push_back(id);
      }
      FUZZ_CHECK(eDIORewind(dio, k, 0) == DIO_OK);
      int32_t id;
      while (got.size() <= want.size() && eDIONxtDataID(dio, k, 0, &id) == DIO_OK) got.push_back(id);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      FUZZ_CHECK(got == want);
    }
  }

  const int32_t capacity = dio->classTab != nullptr ? dio->classTab->capacity : 0;
  for (int32_t k = -1; k <= capacity && k < 64; ++k) {
    float *pattern = nullptr;
    if (eDIODataByClass(dio, k, &pattern) == DIO_OK) touch(pattern, dio->classTab->width);
  }
}

// Every drawing, retrieval and lookup call on an object that is not set up
// fails and hands out nothing.
void expectNotSetUp(MH h, DIO *dio) {
  int32_t id = 7, f[4];
  void *in = &id;
  float *out = reinterpret_cast<float *>(&id);
  FUZZ_CHECK(eDIONxtDataID(dio, 0, 1, &id) == DIO_ERR_NODATA && id == 0);
  FUZZ_CHECK(eDIOGetNxtData(dio, 3, 1, &in, &out) == DIO_ERR_NODATA && !in && !out);
  in = &id;
  out = reinterpret_cast<float *>(&id);
  FUZZ_CHECK(eDIODataByID(dio, 0, &in, &out) == DIO_ERR_NODATA && !in && !out);
  int32_t ids[2] = {7, 7};
  FUZZ_CHECK(eDIODataChunk(dio, 1, 2, ids) == DIO_ERR_NODATA);
  FUZZ_CHECK(eDIORewind(dio, 0, 1) == DIO_ERR_NODATA);
  FUZZ_CHECK(nDIOGetClass(dio, 0) == -1);
  float *pattern = out;
  FUZZ_CHECK(eDIODataByClass(dio, 0, &pattern) == DIO_ERR_ARG && pattern == nullptr);
  FUZZ_CHECK(eDIOCheckFlags(dio, &f[0], &f[1], &f[2], &f[3]) == DIO_ERR_NODATA);
  FUZZ_CHECK(f[0] == 0 && f[1] == 0 && f[2] == 0 && f[3] == 0);
  const uint32_t mask = ~0u;
  FUZZ_CHECK(eDIOSetVarSel(h, &mask) == DIO_ERR_NODATA);
}

// Sets the object up in `mode` (bit 0 memory, bit 1 with a selection) and
// exercises it; true when set-up succeeded.
bool setUpAndExercise(MH h, const Control &c, int mode, uint64_t *generator,
                      const std::vector<uint8_t> &file, Oracle *kept = nullptr) {
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  FUZZ_CHECK(dio != nullptr);
  const bool inMemory = (mode & 1) != 0;
  std::vector<uint32_t> selection;
  const int32_t words = selWordsFor(dio->hdr.nIn);
  if ((mode & 2) && words <= kMaxSelectionWords) selection = maskFrom(c.maskSeed, words);
  const int32_t rc = eDIOSetUp(h, inMemory, selection.empty() ? nullptr : selection.data(),
                               reinterpret_cast<uintptr_t>(generator));
  if (rc != DIO_OK) {
    FUZZ_CHECK(!(dio->flags & DIO_SETUP) && dio->block == nullptr);
    expectNotSetUp(h, dio);
    return false;
  }
  Oracle oracle{&file, dio->hdr, {}, {}};
  if (dio->flags & DIO_PACKED) {
    FUZZ_CHECK(inMemory && !selection.empty());
    oracle.setupMask = selection;
  }
  exerciseSetUp(h, dio, c, oracle);
  if (kept != nullptr) *kept = oracle;
  return true;
}

// Record reads on any open object.  A read can deliver no more than the file
// holds, so the buffer is bounded by the file's size when a corrupt header
// asks for huge records.
void readRecords(MH h, const Control &c, const std::vector<uint8_t> &file) {
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  const DIOHdr hdr = dio->hdr;
  if (hdr.recWords < 1) {
    uint32_t word = 0;
    FUZZ_CHECK(eDIOReadRec(h, &word, 0) != DIO_OK);
    return;
  }
  const int64_t want = static_cast<int64_t>(hdr.recWords) * 4;
  const int64_t have = static_cast<int64_t>(file.size()) + 4;
  std::vector<uint8_t> buf(static_cast<size_t>(want < have ? want : have));
  const int32_t last = hdr.nRecs < 8 ? hdr.nRecs : 8;
  for (int32_t i = -1; i <= last; ++i) {
    const int32_t id = i == last ? c.probeId : i;
    if (eDIOReadRec(h, buf.data(), id) == DIO_OK) {
      FUZZ_CHECK(want <= have && id >= 0 && id < hdr.nRecs);
      const int64_t at = hdr.dataOff + static_cast<int64_t>(id) * want;
      FUZZ_CHECK(at + want <= static_cast<int64_t>(file.size()));
      FUZZ_CHECK(std::memcmp(buf.data(), file.data() + at, static_cast<size_t>(want)) == 0);
    }
  }
}

void readPass(const Control &c, uint64_t *generator) {
  const std::vector<uint8_t> &file = doubles::fileBytes(kPath);
  int32_t fields[9];
  const int32_t rc = eDIOGetHdr(kPath, &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                                &fields[5], &fields[6], &fields[7], &fields[8]);
  FUZZ_CHECK((rc == DIO_OK) == (file.size() >= sizeof(DIOHdr)));

  MH h = mhDIOOpen(kPath);
  FUZZ_CHECK((h != 0) == (file.size() >= sizeof(DIOHdr)));
  if (h == 0) return;
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  FUZZ_CHECK(std::memcmp(&dio->hdr, file.data(), 40) == 0 && dio->hdr.dataOff == 44);
  readRecords(h, c, file);
  expectNotSetUp(h, dio);
  setUpAndExercise(h, c, c.mode & 3, generator, file);
  if (c.steps & kStepFree) {
    FUZZ_CHECK(eDIOFree(h) == DIO_OK);
    expectNotSetUp(h, dio);
    setUpAndExercise(h, c, (c.mode >> 2) & 3, generator, file);
  }
  if (dio->hdr.nRecs > 0 && dio->hdr.recWords >= 1) {  // a flags-only write moves one word
    uint32_t word = 0;
    FUZZ_CHECK(eDIOWriteRec(h, &word, 1, 0) != DIO_OK);  // the descriptor is read-only
  }
  FUZZ_CHECK(eDIOClose(h) == DIO_OK);
}

// Continues (or recreates) the dataset, writes records (also after a
// set-up, whose lists must then stay as they were built), and checks that
// what was acknowledged is in the file after the close.
void writePass(const Control &c, uint64_t *generator) {
  const bool create = (c.steps & kStepCreate) != 0;
  MH h = mhDIONew(kPath, c.nIn, c.nOut, 7, create ? 1 : 0);
  if (h == 0) {
    FUZZ_CHECK(c.nIn < 0 || c.nOut < 0);
    return;
  }
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  const int32_t recWords = dio->hdr.recWords;
  const bool writable = recWords >= 1 && static_cast<int64_t>(recWords) * 4 <= kMaxRecordBytes;
  std::map<int32_t, std::vector<uint32_t>> written;  // acknowledged records by index
  uint32_t x = c.flagSeed * 0x9E3779B9u + 12345u;
  auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return x;
  };
  auto write = [&](int appends, int overwrites) {
    std::vector<uint32_t> buf(static_cast<size_t>(recWords));
    for (int i = 0; i < appends + overwrites; ++i) {
      for (auto &w : buf) w = next();
      const int32_t before = dio->hdr.nRecs;
      const bool append = i < appends || before <= 0;
      const int32_t index = append ? -1 : static_cast<int32_t>(next() % static_cast<uint32_t>(before));
      const int32_t flagsOnly = append ? 0 : static_cast<int32_t>(next() & 1);
      if (eDIOWriteRec(h, buf.data(), flagsOnly, index) != DIO_OK) continue;
      const int32_t at = append ? before : index;
      if (append) FUZZ_CHECK(dio->hdr.nRecs == before + 1);
      if (flagsOnly) {
        auto known = written.find(at);
        if (known != written.end()) known->second[0] = buf[0];
        else written[at] = {buf[0]};  // the rest of the record is the file's
      } else {
        written[at] = buf;
      }
      // A write leaves list 3 as lists 0 and 1, whatever the file said.
      FUZZ_CHECK(dio->hdr.nSet[3] == static_cast<int32_t>(static_cast<uint32_t>(dio->hdr.nSet[0]) +
                                                           static_cast<uint32_t>(dio->hdr.nSet[1])));
    }
  };
  if (writable) write(c.writes & 15, c.writes >> 4);

  Oracle built{nullptr, {}, {}, {}};
  if (c.steps & kStepWriterSetUp) readRecords(h, c, doubles::fileBytes(kPath));
  if ((c.steps & kStepWriterSetUp) &&
      setUpAndExercise(h, c, c.mode & 3, generator, doubles::fileBytes(kPath), &built) && writable) {
    // Appends after set-up: drawing and retrieval keep to what set-up built
    // (in memory mode; in file mode the file holds the new records too).
    write(2, 0);
    const bool inMemory = (dio->flags & DIO_INMEM) != 0;
    for (int32_t k = 0; k < 4; ++k) {
      for (int32_t i = 0; i < 2 * built.hdr.nSet[k] + 2 && i < 64; ++i) {
        int32_t id;
        if (eDIONxtDataID(dio, k, 1, &id) == DIO_OK) FUZZ_CHECK(built.inList(id, k));
      }
    }
    const int32_t last = dio->hdr.nRecs < kMaxIds ? dio->hdr.nRecs : static_cast<int32_t>(kMaxIds);
    for (int32_t id = -1; id <= last; ++id) {
      void *in = nullptr;
      float *out = nullptr;
      if (eDIODataByID(dio, id, &in, &out) != DIO_OK) continue;
      FUZZ_CHECK(id >= 0 && id < (inMemory ? built.hdr.nRecs : dio->hdr.nRecs));
      built.checkDelivered(id, in, out);
    }
  }
  const DIOHdr last = dio->hdr;
  FUZZ_CHECK(eDIOClose(h) == DIO_OK);

  // The header as the object last held it, and every acknowledged record.
  const std::vector<uint8_t> &file = doubles::fileBytes(kPath);
  FUZZ_CHECK(file.size() >= sizeof(DIOHdr) && std::memcmp(file.data(), &last, 40) == 0);
  for (const auto &rec : written) {
    const int64_t at = last.dataOff + static_cast<int64_t>(rec.first) * recWords * 4;
    FUZZ_CHECK(at + static_cast<int64_t>(rec.second.size()) * 4 <= static_cast<int64_t>(file.size()));
    FUZZ_CHECK(std::memcmp(file.data() + at, rec.second.data(), rec.second.size() * 4) == 0);
  }
  MH again = mhDIOOpen(kPath);
  FUZZ_CHECK(again != 0);
  FUZZ_CHECK(eDIOClose(again) == DIO_OK);
}

void checkNothingLeft() {
  FUZZ_CHECK(doubles::openDescriptors() == 0);
  FUZZ_CHECK(doubles::liveBlocks() == 0);
  FUZZ_CHECK(doubles::badCloses() == 0);
  FUZZ_CHECK(doubles::badFrees() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kControlBytes) return 0;
  doubles::reset();
  const Control c = parseControl(data);
  doubles::fileBytes(kPath).assign(data + kControlBytes, data + size);
  uint64_t generator = data[15];
  if (c.steps & kStepRead) readPass(c, &generator);
  if (c.steps & (kStepContinue | kStepCreate)) writePass(c, &generator);
  checkNothingLeft();
  return 0;
}
