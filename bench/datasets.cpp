/*
 * Generates the benchmark's record files from the record index alone, so the same arguments give
 * the same records in any run. ensureDataset derives the list counts first, returns early when a
 * file of the expected size exists, and otherwise writes the header and then the records in
 * chunks. ensureH5Copy works from the path it filled in, so it has to come second. A failure to
 * write ends the process with status 2.
 */
#include "bench/datasets.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/h5_copy.h"
#include "dtio/dtio.h"

namespace bench {

namespace {

uint64_t mix(uint64_t z) {
  z += 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

bool fileOfSize(const std::string &path, int64_t bytes) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size == bytes;
}

// Lists 0, 1 and 2 in the proportions 7 : 2 : 1, interleaved at random.
uint32_t flagOf(uint64_t h) {
  const uint32_t u = static_cast<uint32_t>(h % 100);
  return u < 70 ? DIO_REC_SET0 : (u < 90 ? DIO_REC_SET1 : DIO_REC_SET2);
}

void fillRecord(uint32_t *rec, int32_t r, int32_t nOut) {
  const uint64_t h = mix(static_cast<uint64_t>(r));
  rec[0] = flagOf(h);
  uint64_t s = h;
  for (int32_t i = 0; i < kInputs; ++i) {
    s = s * 6364136223846793005u + 1442695040888963407u;
    // The top 24 bits of s, less 2^23, over 2^23 give a value from -1 up to but not including 1:
    // 12582912 becomes 0.5.
    const float v = static_cast<float>(static_cast<int32_t>(s >> 40) - (1 << 23)) / (1 << 23);
    std::memcpy(&rec[1 + i], &v, 4);
  }
  float *out = reinterpret_cast<float *>(rec + 1 + kInputs);
  if (nOut == 1) {
    out[0] = static_cast<float>((h >> 40) % 6000) / 1000.0f - 3.0f;
  } else {
    const int32_t cls = static_cast<int32_t>((h >> 32) % static_cast<uint64_t>(nOut));
    for (int32_t k = 0; k < nOut; ++k) out[k] = k == cls ? 1.0f : 0.0f;
  }
}

}  // namespace

Dataset ensureDataset(const std::string &dir, int32_t nOut, int32_t records) {
  Dataset ds{};
  ds.nIn = kInputs;
  ds.nOut = nOut;
  ds.recWords = 1 + kInputs + nOut;
  ds.records = records;
  ds.path = dir + "/" + (nOut == 1 ? "regression_" : "class10_") + std::to_string(records) + ".dio";
  for (int32_t r = 0; r < records; ++r) {
    // Repeats fillRecord's choice of flag, since the header with these counts is written before
    // the records; the two must stay in step.
    const uint32_t f = flagOf(mix(static_cast<uint64_t>(r)));
    for (int k = 0; k < 3; ++k)
      if (f & (1u << k)) ++ds.nSet[k];
  }
  ds.nSet[3] = ds.nSet[0] + ds.nSet[1];
  if (fileOfSize(ds.path, 44 + ds.dataBytes())) return ds;

  // Written under another name and renamed when complete, so an interrupted run leaves no
  // half-written file under ds.path.
  const std::string tmp = ds.path + ".part";
  FILE *f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
    std::exit(2);
  }
  DIOHdr hdr{};
  hdr.magic = DIO_HDR_MAGIC;
  hdr.nRecs = records;
  hdr.recWords = ds.recWords;
  hdr.nIn = ds.nIn;
  hdr.nOut = nOut;
  for (int k = 0; k < 4; ++k) hdr.nSet[k] = ds.nSet[k];
  hdr.dataOff = 44;
  bool ok = std::fwrite(&hdr, sizeof hdr, 1, f) == 1;
  constexpr int32_t kChunk = 4096;
  std::vector<uint32_t> chunk(static_cast<size_t>(kChunk) * ds.recWords);
  for (int32_t r0 = 0; ok && r0 < records; r0 += kChunk) {
    // 10000 records go out as 4096, 4096 and 1808.
    const int32_t n = records - r0 < kChunk ? records - r0 : kChunk;
    for (int32_t i = 0; i < n; ++i)
      fillRecord(&chunk[static_cast<size_t>(i) * ds.recWords], r0 + i, nOut);
    ok = std::fwrite(chunk.data(), 4, static_cast<size_t>(n) * ds.recWords, f) ==
         static_cast<size_t>(n) * ds.recWords;
  }
  // fclose stands first so that it runs even after a failed write; it also reports errors from the
  // last flush.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), ds.path.c_str()) != 0) {
    std::fprintf(stderr, "cannot write %s\n", ds.path.c_str());
    std::exit(2);
  }
  return ds;
}

void ensureH5Copy(Dataset *ds) {
  ds->h5Path = ds->path.substr(0, ds->path.size() - 4) + ".h5";
  struct stat st;
  if (::stat(ds->h5Path.c_str(), &st) == 0) return;
  if (!writeH5Copy(*ds, ds->h5Path)) {
    std::fprintf(stderr, "cannot write %s\n", ds->h5Path.c_str());
    std::exit(2);
  }
}

}  // namespace bench
