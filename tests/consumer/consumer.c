/*
 * A program outside the project, built against an installed prefix alone:
 * writes a small two-class dataset, sets it up in memory and draws from the
 * training list.  Exits 0 when every step gives what it should.
 *   consumer_c DATASET_PATH
 * EXPECTED_VERSION, when defined, is the version the package manager
 * reported; it must be the header's.
 */
#include <stdio.h>
#include <string.h>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

#define N_IN 2
#define N_OUT 2
#define N_RECS 10

static int check(int ok, const char *what) {
  if (!ok) fprintf(stderr, "consumer_c: %s\n", what);
  return ok;
}

static uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

int main(int argc, char **argv) {
  uint32_t rec[1 + N_IN + N_OUT];
  uint64_t generator = 7; /* the generator word itself, not a seed value */
  int32_t rc, id, seen[N_RECS] = {0}, classes = 0, onehot = 0, i;
  MH h;
  DIO *dio;
  if (argc != 2) return 2;
#ifdef EXPECTED_VERSION
  if (!check(strcmp(QORV_DTIO_VERSION, EXPECTED_VERSION) == 0, "header version differs from the package's"))
    return 1;
#endif

  /* Records 0-7 train (class r % 2), 8-9 validate. */
  h = mhDIONew(argv[1], N_IN, N_OUT, 1, 1);
  if (!check(h != 0, "mhDIONew failed")) return 1;
  for (i = 0; i < N_RECS; ++i) {
    rec[0] = i < 8 ? DIO_REC_SET0 : DIO_REC_SET1;
    rec[1] = floatBits((float)i);
    rec[2] = floatBits((float)(i % 2));
    rec[3] = floatBits(i % 2 ? 0.0f : 1.0f);
    rec[4] = floatBits(i % 2 ? 1.0f : 0.0f);
    if (!check(eDIOWriteRec(h, rec, 0, -1) == DIO_OK, "eDIOWriteRec failed")) return 1;
  }
  if (!check(eDIOClose(h) == DIO_OK, "eDIOClose failed")) return 1;

  h = mhDIOOpen(argv[1]);
  if (!check(h != 0, "mhDIOOpen failed")) return 1;
  rc = eDIOSetUp(h, 1, NULL, (uint64_t)(uintptr_t)&generator);
  if (!check(rc == DIO_OK, vpDIOErrText(rc))) return 1;
  dio = (DIO *)vpMH2Memt(NULL, h);
  if (!check(dio != NULL, "vpMH2Memt gave no object")) return 1;
  eDIOCheckFlags(dio, &classes, NULL, &onehot, NULL);
  if (!check(classes && onehot, "the classes were not found")) return 1;

  /* One shuffled epoch hands out each training record exactly once. */
  if (!check(eDIORewind(dio, 0, 1) == DIO_OK, "eDIORewind failed")) return 1;
  for (i = 0; i < lDIOGetNumRecs(dio, 0); ++i) {
    if (!check(eDIONxtDataID(dio, 0, 0, &id) == DIO_OK && id >= 0 && id < 8 && !seen[id]++,
               "bad draw"))
      return 1;
    if (!check(nDIOGetClass(dio, id) == id % 2, "wrong class")) return 1;
  }
  rc = eDIONxtDataID(dio, 0, 0, &id);
  if (!check(rc == DIO_ERR_END && strcmp(vpDIOErrName(rc), "DIO_ERR_END") == 0, "no end of list"))
    return 1;
  if (!check(eDIOClose(h) == DIO_OK, "eDIOClose failed")) return 1;
  printf("consumer_c: qorv_dtio %s, cycle ok\n", QORV_DTIO_VERSION);
  return 0;
}
