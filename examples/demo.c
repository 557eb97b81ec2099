/*
 * A small training-loop example over the public C interface.
 *
 * Writes a sample dataset (three classes, one-hot outputs, records in the
 * training, validation and test lists), reopens it, reads records back, sets
 * it up in memory, reports what set-up found, draws two shuffled epochs of the
 * training list, walks the validation list, fetches records by ID with an
 * input selection, and looks classes up.
 */
#include <stdio.h>
#include <string.h>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

#define N_IN 4
#define N_OUT 3
#define N_RECS 60

static int fail(const char *what, int32_t rc) {
  fprintf(stderr, "%s failed: %d\n", what, (int)rc);
  return 1;
}

static uint32_t floatBits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

static float wordFloat(uint32_t u) {
  float f;
  memcpy(&f, &u, sizeof f);
  return f;
}

/* Record r: class r % 3; inputs near the class centre; lists by position:
 * 40 training (0x1), 10 validation (0x2), 10 test (0x4). */
static void makeRecord(int r, uint32_t rec[1 + N_IN + N_OUT]) {
  int cls = r % 3, i;
  rec[0] = r < 40 ? DIO_REC_SET0 : (r < 50 ? DIO_REC_SET1 : DIO_REC_SET2);
  for (i = 0; i < N_IN; ++i) rec[1 + i] = floatBits((float)(cls * 10 + i) + (float)(r % 7) * 0.1f);
  for (i = 0; i < N_OUT; ++i) rec[1 + N_IN + i] = floatBits(i == cls ? 1.0f : 0.0f);
}

static int writeSample(const char *path) {
  uint32_t rec[1 + N_IN + N_OUT];
  int32_t rc;
  int r;
  MH h = mhDIONew(path, N_IN, N_OUT, 2026, 1);
  if (h == 0) return fail("mhDIONew", 0);
  for (r = 0; r < N_RECS; ++r) {
    makeRecord(r, rec);
    if ((rc = eDIOWriteRec(h, rec, 0, -1)) != DIO_OK) return fail("eDIOWriteRec", rc);
  }
  if ((rc = eDIOClose(h)) != DIO_OK) return fail("eDIOClose", rc);
  return 0;
}

static int readBack(const char *path) {
  int32_t tag, magic, nRecs, recWords, nIn, nOut, n0, n1, n2, rc;
  uint32_t rec[1 + N_IN + N_OUT];
  MH h;
  rc = eDIOGetHdr(path, &tag, &magic, &nRecs, &recWords, &nIn, &nOut, &n0, &n1, &n2);
  if (rc != DIO_OK) return fail("eDIOGetHdr", rc);
  printf("%s: tag %d, %d records of %d words (%d in, %d out); lists %d / %d / %d\n", path,
         (int)tag, (int)nRecs, (int)recWords, (int)nIn, (int)nOut, (int)n0, (int)n1, (int)n2);
  if ((h = mhDIOOpen(path)) == 0) return fail("mhDIOOpen", 0);
  if ((rc = eDIOReadRec(h, rec, 41)) != DIO_OK) return fail("eDIOReadRec", rc);
  printf("record 41: flags 0x%X, inputs %.1f %.1f %.1f %.1f, outputs %.0f %.0f %.0f\n",
         (unsigned)rec[0], wordFloat(rec[1]), wordFloat(rec[2]), wordFloat(rec[3]),
         wordFloat(rec[4]), wordFloat(rec[5]), wordFloat(rec[6]), wordFloat(rec[7]));
  return eDIOClose(h) == DIO_OK ? 0 : fail("eDIOClose", 0);
}

static int train(const char *path) {
  uint64_t generator = 20261223u; /* the caller's generator state */
  const uint32_t firstAndLast = 0x9;  /* inputs 0 and 3 */
  int32_t rc, classes, probs, onehot, stats, id, perClass[N_OUT], k, epoch, step, seen;
  float *means, *weights, *aux, *outputs, *pattern;
  void *inputs;
  MH h = mhDIOOpen(path);
  DIO *dio;
  if (h == 0) return fail("mhDIOOpen", 0);
  rc = eDIOSetUp(h, 1, NULL, (uint64_t)(uintptr_t)&generator);
  if (rc != DIO_OK) return fail("eDIOSetUp", rc);
  dio = (DIO *)vpMH2Memt(NULL, h);

  eDIOCheckFlags(dio, &classes, &probs, &onehot, &stats);
  eDIOGetFCPtrs(dio, &means, &weights, &aux);
  printf("set-up: classes %d, probabilities %d, one-hot %d, statistics %d\n", (int)classes,
         (int)probs, (int)onehot, (int)stats);
  printf("means   %.4f %.4f %.4f\nweights %.4f %.4f %.4f\n", means[0], means[1], means[2],
         weights[0], weights[1], weights[2]);

  /* Lists start in file order; shuffle the training list before the first
   * epoch.  Every later epoch reshuffles it when the wrapping draw rewinds. */
  eDIORewind(dio, 0, 1);
  for (epoch = 0; epoch < 2; ++epoch) {
    memset(perClass, 0, sizeof perClass);
    printf("epoch %d: ", (int)epoch);
    for (step = 0; step < lDIOGetNumRecs(dio, 0); ++step) {
      if ((rc = eDIONxtDataID(dio, 0, 1, &id)) != DIO_OK) return fail("eDIONxtDataID", rc);
      if (step < 8) printf("%d ", (int)id);
      k = nDIOGetClass(dio, id);
      if (k >= 0) ++perClass[k];
    }
    printf("... classes %d/%d/%d\n", (int)perClass[0], (int)perClass[1], (int)perClass[2]);
  }

  seen = 0;
  eDIORewind(dio, 1, 0);
  while ((rc = eDIOGetNxtData(dio, 1, 0, &inputs, &outputs)) == DIO_OK) ++seen;
  printf("validation list: %d records, then %d (end of list)\n", (int)seen, (int)rc);

  if ((rc = eDIOSetVarSel(h, &firstAndLast)) != DIO_OK) return fail("eDIOSetVarSel", rc);
  if ((rc = eDIODataByID(dio, 55, &inputs, &outputs)) != DIO_OK) return fail("eDIODataByID", rc);
  printf("record 55 with inputs 0 and 3 selected: %.1f %.1f -> class %d\n",
         wordFloat(((uint32_t *)inputs)[0]), wordFloat(((uint32_t *)inputs)[1]),
         (int)nDIOGetClass(dio, 55));
  for (k = 0; k < N_OUT; ++k) {
    eDIODataByClass(dio, k, &pattern);
    printf("class %d pattern: %.0f %.0f %.0f\n", (int)k, pattern[0], pattern[1], pattern[2]);
  }
  return eDIOClose(h) == DIO_OK ? 0 : fail("eDIOClose", 0);
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "sample.dio";
  if (writeSample(path) || readBack(path) || train(path)) return 1;
  return 0;
}
