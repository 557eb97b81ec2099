// Fuzz target: a set's manifest as a hostile user might hand it over, over
// two good shard files, on the in-memory host doubles.
//
// Input: one control byte, then the text of set/manifest.json.  In the text
// @CRC0@, @CRC1@ (the shards' header CRC-32s) and @BYTES0@, @BYTES1@ (their
// sizes) are replaced by the true values, so that the fuzzer reaches
// manifests that pass the checks and goes on to the set-up.  Control bits:
// 0-1 set-up mode (3: packed with a selection), 2 a memory budget that holds
// one shard only, 3 a shard replaced between open and set-up, 4 the set
// opened by its manifest's path rather than its folder (a text that is a
// dataset file then opens as a set of one shard).  Besides what the
// sanitizers catch, it aborts when an opened set contradicts its shards
// (counts, records by global ID, epoch orders, class lookups) or when a
// descriptor or a block outlives the set.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "dtio_set/dtio_set.h"
#include "dtio_set/set_internal.h"
#include "tests/doubles/host_doubles.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr int32_t kIn = 2, kOut = 2;
constexpr int32_t kRecs[2] = {5, 3};
const char *const kShards[2] = {"set/part-00000.dio", "set/part-00001.dio"};

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Global record g: list 0, or 1 for every third, list 2 for every fourth;
// inputs g and -g; outputs the one-hot code of g % 2.
std::vector<uint32_t> recordOf(int32_t g) {
  uint32_t flag = (g % 3 == 2 ? DIO_REC_SET1 : DIO_REC_SET0) | (g % 4 == 0 ? DIO_REC_SET2 : 0u);
  return {flag, bitsOf(static_cast<float>(g)), bitsOf(static_cast<float>(-g)), bitsOf(g % 2 ? 0.f : 1.f),
          bitsOf(g % 2 ? 1.f : 0.f)};
}

void writeShards() {
  int32_t g = 0;
  for (int k = 0; k < 2; ++k) {
    MH h = mhDIONew(kShards[k], kIn, kOut, 0, 1);
    FUZZ_CHECK(h != 0);
    for (int32_t r = 0; r < kRecs[k]; ++r, ++g) FUZZ_CHECK(eDIOWriteRec(h, recordOf(g).data(), 0, -1) == DIO_OK);
    FUZZ_CHECK(eDIOClose(h) == DIO_OK);
  }
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string manifestOf(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  for (int k = 0; k < 2; ++k) {
    const std::vector<uint8_t> &bytes = doubles::fileBytes(kShards[k]);
    char crc[16];
    std::snprintf(crc, sizeof crc, "0x%08x", static_cast<unsigned>(dtio_set::crc32(bytes.data(), 44)));
    replaceAll(text, "@CRC" + std::to_string(k) + "@", crc);
    replaceAll(text, "@BYTES" + std::to_string(k) + "@", std::to_string(bytes.size()));
  }
  return text;
}

// What an opened, set-up set must show.  known: the set is the two shards
// (otherwise it is the text itself, a dataset file opened as a set of one).
void checkSetUp(DIOSet *set, int32_t mode, bool known) {
  const int64_t n = lDIOSetNumRecs(set, -1);
  FUZZ_CHECK(n >= 0 && (!known || n == kRecs[0] + kRecs[1]));
  for (int64_t id = -1; id <= n && id < 1000; ++id) {
    void *in = nullptr;
    float *out = nullptr;
    int32_t rc = eDIOSetDataByID(set, id, &in, &out);
    if (id < 0 || id == n) {
      FUZZ_CHECK(rc == DIO_ERR_ARG && in == nullptr && out == nullptr);
      continue;
    }
    if (!known) {
      FUZZ_CHECK(rc == DIO_OK ? in != nullptr : in == nullptr && out == nullptr);
      continue;
    }
    FUZZ_CHECK(rc == DIO_OK && in != nullptr && out != nullptr);
    std::vector<uint32_t> want = recordOf(static_cast<int32_t>(id));
    // Packed set-ups here keep input 1 only.
    if (mode == 3) FUZZ_CHECK(std::memcmp(in, &want[2], 4) == 0);  // known sets only: see the selection
    else FUZZ_CHECK(std::memcmp(in, &want[1], 8) == 0);
    FUZZ_CHECK(std::memcmp(out, &want[3], 8) == 0);
    int32_t cls = nDIOSetGetClass(set, id);
    FUZZ_CHECK(cls >= -1 && cls < nDIOSetNumClasses(set));
  }
  for (int32_t list = 0; list < 4; ++list) {
    int64_t len = lDIOSetNumRecs(set, list);
    FUZZ_CHECK(len >= 0 && len <= 2 * n);
    if (len > 100000) continue;
    std::vector<int64_t> order(static_cast<size_t>(len) + 1), ids(order.size());
    FUZZ_CHECK(eDIOSetListIds(set, list, ids.data()) == DIO_OK);
    FUZZ_CHECK(eDIOSetEpochOrder(set, list, 7, 1, 1, order.data()) == DIO_OK);
    std::vector<int> seen(static_cast<size_t>(n)), want(static_cast<size_t>(n));
    for (int64_t i = 0; i < len; ++i) {
      FUZZ_CHECK(ids[i] >= 0 && ids[i] < n && order[i] >= 0 && order[i] < n);
      ++want[ids[i]];
      ++seen[order[i]];
    }
    FUZZ_CHECK(seen == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  doubles::reset();
  writeShards();
  std::string text = manifestOf(data + 1, size - 1);
  doubles::fileBytes("set/manifest.json").assign(text.begin(), text.end());

  DIOSet *set = nullptr;
  char err[128];
  int32_t rc = eDIOSetOpen(control & 0x10 ? "set/manifest.json" : "set", &set, err, sizeof err);
  FUZZ_CHECK((rc == DIO_OK) == (set != nullptr));
  FUZZ_CHECK(std::memchr(err, '\0', sizeof err) != nullptr);
  if (rc == DIO_OK) {
    // A text that is itself a dataset file opens as a set of that one file.
    const bool known = nDIOSetShards(set) == 2;
    FUZZ_CHECK(known ? lDIOSetNumRecs(set, -1) == kRecs[0] + kRecs[1]
                     : nDIOSetShards(set) == 1 && (control & 0x10) && text.compare(0, 4, "10ID") == 0);
    if (control & 0x08) {
      // Another writer's file under the first shard's name.
      MH h = mhDIONew(kShards[0], kIn, kOut, 9, 1);
      FUZZ_CHECK(h != 0 && eDIOWriteRec(h, recordOf(0).data(), 0, -1) == DIO_OK && eDIOClose(h) == DIO_OK);
    }
    const int32_t mode = control & 3;
    // The selection is one word, for the shards' two inputs: a dataset file
    // of other inputs opened as a set packs every input instead.
    const uint32_t keepSecond = 0x2;
    const uint32_t *selection = mode == 3 && known ? &keepSecond : nullptr;
    const uint64_t budget = control & 0x04 ? 256 : 0;
    rc = eDIOSetSetUp(set, mode == 3 ? DIOSET_PACKED : mode, selection, budget);
    if (!known) {
      if (rc == DIO_OK) checkSetUp(set, mode, false);
    } else if (control & 0x08) {
      FUZZ_CHECK(rc != DIO_OK && std::strstr(vpDIOSetError(set), "part-00000.dio") != nullptr);
    } else {
      FUZZ_CHECK(rc == DIO_OK);
      checkSetUp(set, mode, true);
    }
    eDIOSetClose(set);
  }
  FUZZ_CHECK(doubles::openDescriptors() == 0);
  FUZZ_CHECK(doubles::liveBlocks() == 0);
  return 0;
}
