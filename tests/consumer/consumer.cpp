// The same cycle from C++, built against an installed prefix alone: writes a
// small dataset, sets it up in file mode, draws a chunk from list 3 and reads
// the records back.  Exits 0 when every step gives what it should.
//   consumer_cpp DATASET_PATH
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

namespace {

bool check(bool ok, const std::string &what) {
  if (!ok) std::fprintf(stderr, "consumer_cpp: %s\n", what.c_str());
  return ok;
}

// The argument is built before check runs, so this is called on success too, and vpDIOErrText also
// receives DIO_OK.
std::string failure(const char *call, int32_t rc) {
  return std::string(call) + ": " + std::to_string(rc) + " " + vpDIOErrText(rc);
}

}  // namespace

int main(int argc, char **argv) {
  // Exit status 2 means a wrong argument count; a step that fails returns 1.
  if (argc != 2) return 2;
#ifdef EXPECTED_VERSION
  if (!check(std::string(QORV_DTIO_VERSION) == EXPECTED_VERSION, "header version differs from the package's"))
    return 1;
#endif
  constexpr int32_t nIn = 3, nOut = 1, nRecs = 12;
  MH h = mhDIONew(argv[1], nIn, nOut, 2, 1);
  if (!check(h != 0, "mhDIONew failed")) return 1;
  for (int32_t r = 0; r < nRecs; ++r) {
    // Every word starts as the plain integer r, so the three inputs hold integer bits, not floats,
    // and must be compared as uint32_t when read back.
    std::vector<uint32_t> rec(1 + nIn + nOut, static_cast<uint32_t>(r));
    rec[0] = r % 3 == 0 ? DIO_REC_SET1 : DIO_REC_SET0;  // 4 in list 1, 8 in list 0
    // The float operand keeps this from being integer division: r = 3 gives 0.25, not 0.
    float out = static_cast<float>(r) / nRecs;
    std::memcpy(&rec[1 + nIn], &out, sizeof out);
    int32_t rc = eDIOWriteRec(h, rec.data(), 0, -1);
    if (!check(rc == DIO_OK, failure("eDIOWriteRec", rc))) return 1;
  }
  if (int32_t rc = eDIOClose(h); !check(rc == DIO_OK, failure("eDIOClose", rc))) return 1;

  h = mhDIOOpen(argv[1]);
  if (!check(h != 0, "mhDIOOpen failed")) return 1;
  // Set-up receives the address of this word as an integer, so the variable stays in scope until
  // the handle is closed.
  uint64_t generator = 99;
  if (int32_t rc = eDIOSetUp(h, 0, nullptr, reinterpret_cast<uintptr_t>(&generator));
      !check(rc == DIO_OK, failure("eDIOSetUp", rc)))
    return 1;
  DIO *dio = static_cast<DIO *>(vpMH2Memt(nullptr, h));
  if (!check(dio != nullptr && lDIOGetNumRecs(dio, 3) == nRecs, "list 3 is not lists 0 and 1"))
    return 1;

  std::vector<int32_t> ids(nRecs);
  if (int32_t rc = eDIODataChunk(dio, 3, nRecs, ids.data()); !check(rc == DIO_OK, failure("eDIODataChunk", rc)))
    return 1;
  // A set drops duplicates, so 12 distinct IDs are needed to reach nRecs; one repeat would leave
  // at most 11.
  if (!check(std::set<int32_t>(ids.begin(), ids.end()).size() == static_cast<size_t>(nRecs),
             "list 3 repeated a record"))
    return 1;
  for (int32_t id : ids) {
    void *inputs = nullptr;
    float *outputs = nullptr;
    if (int32_t rc = eDIODataByID(dio, id, &inputs, &outputs); !check(rc == DIO_OK, failure("eDIODataByID", rc)))
      return 1;
    // Records were appended in order to a new file, so ID equals r: record 6 must give input 6 and
    // output 0.5. Exact float equality works because both sides use the same division.
    if (!check(static_cast<uint32_t *>(inputs)[0] == static_cast<uint32_t>(id) &&
                   outputs[0] == static_cast<float>(id) / nRecs,
               "record " + std::to_string(id) + " came back different"))
      return 1;
  }
  if (int32_t rc = eDIOClose(h); !check(rc == DIO_OK, failure("eDIOClose", rc))) return 1;
  std::printf("consumer_cpp: qorv_dtio %s, cycle ok\n", QORV_DTIO_VERSION);
  return 0;
}
