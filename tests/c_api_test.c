/* The public header compiled as C99 and used from C against the shipped
 * libraries: the record layouts callers read directly, and the whole cycle
 * (create, write, close, open, set up, draw, retrieve, classify, close).
 * Exits nonzero when a check fails.  The dataset goes to the path given as
 * the argument (the test runner names one in the build tree), else into the
 * temporary directory. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

/* CHECK reports a mismatch and counts it here instead of stopping, so the run goes on to the
   checks after it. main tests the layouts and status texts first, then runs checkCycle, which
   reads through a DIO pointer and so relies on those layouts. The count decides the exit status at
   the end. */
static int failures = 0;

/* cond is evaluated exactly once and in every build, so it may hold the library call under test
   itself. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static void checkErrorTexts(void) {
  CHECK(strcmp(vpDIOErrName(DIO_ERR_READ), "DIO_ERR_READ") == 0);
  CHECK(strcmp(vpDIOErrText(DIO_ERR_READ), "read failed or came up short") == 0);
  CHECK(strcmp(vpDIOErrName(DIO_ERR_ZEROFREQ), "DIO_ERR_ZEROFREQ") == 0);
  CHECK(strcmp(vpDIOErrName(-99), "DIO_ERR_UNKNOWN") == 0);
  CHECK(strcmp(vpDIOErrText(12345), "unknown status code") == 0);
}

/* The header is 44 bytes: nSet at 24 takes four 4-byte counters, up to dataOff at 40. Inside DIO
   it starts at 12, so fd follows at 12 + 44 = 56. */
static void checkLayouts(void) {
  CHECK(sizeof(DIOHdr) == 44);
  CHECK(offsetof(DIOHdr, nSet) == 24);
  CHECK(offsetof(DIOHdr, dataOff) == 40);
  /* Pointer members shift what follows them, so these offsets hold for 8-byte pointers only. */
  if (sizeof(void *) == 8) {
    CHECK(sizeof(DIO) == 264);
    CHECK(offsetof(DIO, flags) == 8);
    CHECK(offsetof(DIO, hdr) == 12);
    CHECK(offsetof(DIO, fd) == 56);
    CHECK(offsetof(DIO, block) == 64);
    CHECK(offsetof(DIO, recPtr) == 88);
    CHECK(offsetof(DIO, recOff) == 120);
    CHECK(offsetof(DIO, selWords) == 200);
    CHECK(offsetof(DIO, selActive) == 208);
    CHECK(offsetof(DIO, randState) == 224);
    CHECK(offsetof(DIO, cursor) == 232);
    CHECK(offsetof(DIO, classTab) == 256);
    CHECK(sizeof(DIOClassTab) == 72);
    CHECK(offsetof(DIOClassTab, block) == 24);
    CHECK(offsetof(DIOClassTab, count) == 64);
  }
}

static uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

static void checkCycle(const char *path) {
  /* nIn 2, nOut 1; flag words 0x1, 0x2, 0x1, 0x4; outputs 0, 1, 1, 0. */
  const uint32_t flags[4] = {0x1, 0x2, 0x1, 0x4};
  const float outputs[4] = {0.0f, 1.0f, 1.0f, 0.0f};
  uint32_t rec[4], back[4];
  uint64_t generator = 1;
  int32_t r, id, ids[3], classes = 0, stats = 0;
  void *inputs;
  float *out, *pattern;
  DIO *dio;
  MH h = mhDIONew(path, 2, 1, 9, 1);
  CHECK(h != 0);
  /* Record r holds inputs 10r and 10r + 1, so a value read back tells its record: 20 belongs to
     record 2, 11 to record 1. */
  for (r = 0; r < 4; ++r) {
    rec[0] = flags[r];
    rec[1] = (uint32_t)(10 * r);
    rec[2] = (uint32_t)(10 * r + 1);
    rec[3] = floatBits(outputs[r]);
    CHECK(eDIOWriteRec(h, rec, 0, -1) == DIO_OK);
  }
  CHECK(eDIOClose(h) == DIO_OK);
  CHECK(eDIOClose(h) == DIO_ERR_HANDLE);

  h = mhDIOOpen(path);
  CHECK(h != 0);
  CHECK(eDIOReadRec(h, back, 2) == DIO_OK && back[0] == 0x1 && back[1] == 20);
  CHECK(eDIOSetUp(h, 0, NULL, (uint64_t)(uintptr_t)&generator) == DIO_OK);
  dio = (DIO *)vpMH2Memt(NULL, h);
  CHECK(dio != NULL && dio->hSelf == h);
  /* List 3 counts lists 0 and 1 together: records 0 and 2 carry 0x1 and record 1 carries 0x2,
     which makes 3. */
  CHECK(lDIOGetNumRecs(dio, 3) == 3);
  CHECK(eDIOCheckFlags(dio, &classes, NULL, NULL, &stats) == DIO_OK && classes && stats);

  /* Record 1 is the whole of list 1, so the second draw finds the end, and id must come back as 0
     rather than keep its 1. */
  CHECK(eDIONxtDataID(dio, 1, 0, &id) == DIO_OK && id == 1);
  CHECK(eDIONxtDataID(dio, 1, 0, &id) == DIO_ERR_END && id == 0);
  CHECK(eDIODataChunk(dio, 0, 3, ids) == DIO_OK);
  /* List 0 has just records 0 and 2. The third ID comes from a new pass, whose order may be
     shuffled, so either one is right. */
  CHECK(ids[0] == 0 && ids[1] == 2 && (ids[2] == 0 || ids[2] == 2));
  CHECK(eDIOGetNxtData(dio, 2, 0, &inputs, &out) == DIO_OK);
  CHECK(((uint32_t *)inputs)[0] == 30 && *out == 0.0f);
  CHECK(eDIODataByID(dio, 1, &inputs, &out) == DIO_OK && ((uint32_t *)inputs)[1] == 11);
  CHECK(nDIOGetClass(dio, 0) == 0 && nDIOGetClass(dio, 1) == 1 && nDIOGetClass(dio, 3) == 0);
  CHECK(eDIODataByClass(dio, 1, &pattern) == DIO_OK && *pattern == 1.0f);
  /* Freeing drops the loaded data but leaves the handle open: dio still answers, with
     DIO_ERR_NODATA, and the close succeeds. */
  CHECK(eDIOFree(h) == DIO_OK);
  CHECK(eDIOCheckFlags(dio, NULL, NULL, NULL, NULL) == DIO_ERR_NODATA);
  CHECK(eDIOClose(h) == DIO_OK);
}

int main(int argc, char **argv) {
  static char fallback[4096];
  const char *path = argc > 1 ? argv[1] : NULL;
  if (path == NULL) {
    const char *dir = getenv("TMPDIR");
    /* An empty variable counts as unset, here and below. */
    if (dir == NULL || *dir == 0) dir = getenv("TEMP");
    if (dir == NULL || *dir == 0) dir = getenv("TMP");
    if (dir == NULL || *dir == 0) dir = "/tmp";
    snprintf(fallback, sizeof fallback, "%s/qorv_c_api_test.dio", dir);
    path = fallback;
  }
  checkLayouts();
  checkErrorTexts();
  checkCycle(path);
  remove(path);
  if (failures == 0) printf("c_api_test: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
