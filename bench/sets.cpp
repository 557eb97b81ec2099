#include "bench/sets.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "host/qorv_parm.h"

namespace bench {

namespace {

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

DIO *objectOf(MH h) { return static_cast<DIO *>(vpMH2Memt(nullptr, h)); }

// One file, or one set, set up in a mode and closed at the end.
class OneFile {
 public:
  OneFile(const Dataset &ds, int32_t inMemory) : h_(mhDIOOpen(ds.path.c_str())) {
    if (h_ == 0 || eDIOSetUp(h_, inMemory, nullptr, reinterpret_cast<uintptr_t>(&word_)) != DIO_OK)
      fail("cannot set up " + ds.path);
  }
  ~OneFile() { eDIOClose(h_); }
  DIO *dio() const { return objectOf(h_); }

 private:
  MH h_;
  uint64_t word_ = 42;
};

class OneSet {
 public:
  OneSet(const std::string &dir, int32_t mode) {
    char err[512];
    if (eDIOSetOpen(dir.c_str(), &set_, err, sizeof err) != DIO_OK) fail(err);
    if (eDIOSetSetUp(set_, mode, nullptr, 0) != DIO_OK) fail(vpDIOSetError(set_));
  }
  ~OneSet() { eDIOSetClose(set_); }
  DIOSet *set() const { return set_; }

 private:
  DIOSet *set_ = nullptr;
};

// What every case does with a record: one input word and one output.
struct Sink {
  float acc = 0;
  uint32_t x = 0;
  void take(void *in, float *out) {
    acc += out[0];
    x ^= *static_cast<uint32_t *>(in);
  }
  ~Sink() { consume(acc + x); }
};

// A user's epoch on one file: the core's shuffle of list 0, then its cursor.
void fileEpoch(DIO *dio) {
  eDIORewind(dio, 0, 1);
  Sink s;
  void *in;
  float *out;
  while (eDIOGetNxtData(dio, 0, 0, &in, &out) == DIO_OK) s.take(in, out);
}

// A user's epoch on a set: the cursor rewound to the next epoch's order.
void setEpoch(DIOSet *set, uint64_t &epoch) {
  if (eDIOSetRewind(set, 0, 42, epoch++, 1) != DIO_OK) fail(vpDIOSetError(set));
  Sink s;
  void *in;
  float *out;
  while (eDIOSetNext(set, 0, nullptr, &in, &out) == DIO_OK) s.take(in, out);
}

// The same order of IDs read by ID from the set and from the file.
void setById(DIOSet *set, const std::vector<int64_t> &order) {
  Sink s;
  void *in;
  float *out;
  for (int64_t id : order)
    if (eDIOSetDataByID(set, id, &in, &out) == DIO_OK) s.take(in, out);
}
void fileById(DIO *dio, const std::vector<int64_t> &order) {
  Sink s;
  void *in;
  float *out;
  for (int64_t id : order)
    if (eDIODataByID(dio, static_cast<int32_t>(id), &in, &out) == DIO_OK) s.take(in, out);
}

// Several handles on files, each set up in file mode: the set's shards
// opened one by one through the core, or the one file opened once per
// shard.  Reading the same IDs through them shows what reading through
// several descriptors costs by itself, apart from the set library.
class Handles {
 public:
  Handles(const std::vector<std::string> &paths) : words_(paths.size(), 42) {
    for (size_t k = 0; k < paths.size(); ++k) {
      MH h = mhDIOOpen(paths[k].c_str());
      if (h == 0 || eDIOSetUp(h, 0, nullptr, reinterpret_cast<uintptr_t>(&words_[k])) != DIO_OK)
        fail("cannot set up " + paths[k]);
      handles_.push_back(h);
      dios_.push_back(objectOf(h));
    }
  }
  ~Handles() {
    for (MH h : handles_) eDIOClose(h);
  }
  DIO *dio(size_t k) const { return dios_[k]; }

 private:
  std::vector<uint64_t> words_;
  std::vector<MH> handles_;
  std::vector<DIO *> dios_;
};

// The set's global IDs read through handles: the handle of the ID's shard,
// at the ID's place in that shard (local) or in the one file (!local).
void handlesById(const Handles &h, const std::vector<int64_t> &firsts, bool local,
                 const std::vector<int64_t> &order) {
  Sink s;
  void *in;
  float *out;
  for (int64_t id : order) {
    size_t k = 0;
    while (k + 1 < firsts.size() && firsts[k + 1] <= id) ++k;
    const int64_t r = local ? id - firsts[k] : id;
    if (eDIODataByID(h.dio(k), static_cast<int32_t>(r), &in, &out) == DIO_OK) s.take(in, out);
  }
}

void modeGroup(const Dataset &ds, const std::string &setDir, bool memory, int rounds, const std::string &tag,
               Report &report) {
  OneFile file(ds, memory ? 1 : 0);
  OneSet set(setDir, memory ? DIOSET_MEMORY : DIOSET_FILE);
  std::vector<int64_t> order(static_cast<size_t>(lDIOSetNumRecs(set.set(), 0)));
  if (eDIOSetEpochOrder(set.set(), 0, 7, 0, 1, order.data()) != DIO_OK) fail(vpDIOSetError(set.set()));
  // In-cache epochs in memory mode take milliseconds: several per sample.
  const int reps = memory ? 1 + static_cast<int>(4000000 / (order.size() + 1)) : 1;
  uint64_t epoch = 0;
  const auto t = runInterleaved(
      {{"set epoch", [&] { for (int i = 0; i < reps; ++i) setEpoch(set.set(), epoch); }, nullptr},
       {"one file epoch", [&] { for (int i = 0; i < reps; ++i) fileEpoch(file.dio()); }, nullptr},
       {"set by ID", [&] { for (int i = 0; i < reps; ++i) setById(set.set(), order); }, nullptr},
       {"one file by ID", [&] { for (int i = 0; i < reps; ++i) fileById(file.dio(), order); }, nullptr}},
      rounds);
  const std::string mode = memory ? "memory" : "file";
  const std::string shards = "_" + std::to_string(nDIOSetShards(set.set())) + "shards" + tag;
  if (!memory) {
    std::vector<std::string> shardPaths, filePaths;
    std::vector<int64_t> firsts;
    for (int32_t k = 0; k < nDIOSetShards(set.set()); ++k) {
      const char *path = nullptr;
      int64_t first = 0;
      eDIOSetShardInfo(set.set(), k, &path, &first, nullptr);
      shardPaths.push_back(setDir + "/" + path);
      filePaths.push_back(ds.path);
      firsts.push_back(first);
    }
    const Handles direct(shardPaths), again(filePaths);
    const auto c = runInterleaved(
        {{"set by ID", [&] { setById(set.set(), order); }, nullptr},
         {"shards through the core", [&] { handlesById(direct, firsts, true, order); }, nullptr},
         {"one file by ID", [&] { fileById(file.dio(), order); }, nullptr},
         {"one file, a handle per shard", [&] { handlesById(again, firsts, false, order); }, nullptr}},
        rounds);
    report.add("set_file_by_id/shards_core" + shards, "file set, IDs by ID", c[0],
               "file shards by the core, same IDs", c[1], 1.1);
    report.add("file_handles_by_id/one_handle" + shards, "file one file, a handle per shard", c[3],
               "file one file, one handle", c[2], 0);
  }
  report.add("set_" + mode + "_epoch/one_file" + shards, mode + " set epoch, cursor", t[0],
             mode + " one-file epoch", t[1], memory ? 0 : 1.1);
  report.add("set_" + mode + "_by_id/one_file" + shards, mode + " set, IDs by ID", t[2],
             mode + " one file, same IDs", t[3], memory ? 0 : 1.1);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Shard k: the header with the range's counts, then its records, in large
// writes.  The one file is written that way, and how a file was written
// shows in reads of it (a file written in small pieces sits in the page
// cache in small folios: a random-read epoch over a copy of the one file
// made by cp took 1.7 times as long as over the file itself, with mapping
// off), so the shards are written alike.
void writeShard(FILE *src, const Dataset &ds, int64_t lo, int64_t hi, const std::string &path) {
  FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) fail("cannot write " + path);
  DIOHdr hdr{};
  hdr.magic = DIO_HDR_MAGIC;
  hdr.nRecs = static_cast<int32_t>(hi - lo);
  hdr.recWords = ds.recWords;
  hdr.nIn = ds.nIn;
  hdr.nOut = ds.nOut;
  hdr.dataOff = 44;
  bool ok = std::fwrite(&hdr, sizeof hdr, 1, out) == 1 &&
            std::fseek(src, static_cast<long>(44 + lo * ds.recWords * 4), SEEK_SET) == 0;
  constexpr int64_t kChunk = 4096;
  std::vector<uint32_t> chunk(static_cast<size_t>(kChunk * ds.recWords));
  for (int64_t r = lo; ok && r < hi; r += kChunk) {
    const size_t words = static_cast<size_t>((hi - r < kChunk ? hi - r : kChunk) * ds.recWords);
    ok = std::fread(chunk.data(), 4, words, src) == words;
    for (size_t w = 0; ok && w < words; w += static_cast<size_t>(ds.recWords))
      for (int k = 0; k < 3; ++k) hdr.nSet[k] += (chunk[w] >> k) & 1u;
    ok = ok && std::fwrite(chunk.data(), 4, words, out) == words;
  }
  hdr.nSet[3] = hdr.nSet[0] + hdr.nSet[1];
  ok = ok && std::fseek(out, 0, SEEK_SET) == 0 && std::fwrite(&hdr, sizeof hdr, 1, out) == 1;
  if (std::fclose(out) != 0 || !ok) fail("cannot write " + path);
}

}  // namespace

std::string ensureSet(const Dataset &ds, int shards) {
  const std::string dir = ds.path.substr(0, ds.path.size() - 4) + "_" + std::to_string(shards) + ".dioset";
  DIOSet *probe = nullptr;
  if (exists(dir + "/manifest.json") && eDIOSetOpen(dir.c_str(), &probe, nullptr, 0) == DIO_OK) {
    eDIOSetClose(probe);
    return dir;
  }
  ::mkdir(dir.c_str(), 0777);
  FILE *src = std::fopen(ds.path.c_str(), "rb");
  if (src == nullptr) fail("cannot open " + ds.path);
  std::vector<std::string> names;
  for (int k = 0; k < shards; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%05d.dio", k);
    names.push_back(name);
    writeShard(src, ds, int64_t{ds.records} * k / shards, int64_t{ds.records} * (k + 1) / shards,
               dir + "/" + name);
  }
  std::fclose(src);
  std::vector<const char *> ptrs;
  for (const std::string &n : names) ptrs.push_back(n.c_str());
  char err[512];
  if (eDIOSetWriteManifest(dir.c_str(), ptrs.data(), shards, err, sizeof err) != DIO_OK) fail(err);
  return dir;
}

void setsGroup(const Dataset &ds, const std::string &setDir, int rounds, const std::string &tag, Report &report) {
  modeGroup(ds, setDir, false, rounds, tag, report);
  modeGroup(ds, setDir, true, rounds, tag, report);
}

}  // namespace bench
