/*
 * A small training-loop example over the public C interface.
 *
 *   dtio_demo DATASET                 run on an existing dataset (for example
 *                                     one made by 'dtio import')
 *   dtio_demo --write-sample DATASET  first write a built-in sample there
 *
 * Reads the header and a record back, sets the dataset up in memory, reports
 * what set-up found, draws the IDs of two shuffled epochs of the training list (list 0),
 * trains a softmax-regression classifier for a few epochs when the outputs
 * are one-hot (the shuffled training list, set-up's class weights in the
 * loss, validation accuracy on list 1 after each epoch), walks the
 * validation list, fetches a test record (list 2) by ID with an input
 * selection, and looks classes up.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

#define SAMPLE_IN 4
#define SAMPLE_OUT 3
#define SAMPLE_RECS 60
#define MAX_SHOWN_CLASSES 16

static int fail(const char *what, int32_t rc) {
  fprintf(stderr, "%s failed: %d %s\n", what, (int)rc, vpDIOErrText(rc));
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

/* Sample record r: class r % 3; inputs near the class centre; lists by
 * position: 40 training (0x1), 10 validation (0x2), 10 test (0x4). */
static void makeRecord(int r, uint32_t rec[1 + SAMPLE_IN + SAMPLE_OUT]) {
  int cls = r % 3, i;
  rec[0] = r < 40 ? DIO_REC_SET0 : (r < 50 ? DIO_REC_SET1 : DIO_REC_SET2);
  for (i = 0; i < SAMPLE_IN; ++i) rec[1 + i] = floatBits((float)(cls * 10 + i) + (float)(r % 7) * 0.1f);
  for (i = 0; i < SAMPLE_OUT; ++i) rec[1 + SAMPLE_IN + i] = floatBits(i == cls ? 1.0f : 0.0f);
}

static int writeSample(const char *path) {
  uint32_t rec[1 + SAMPLE_IN + SAMPLE_OUT];
  int32_t rc;
  int r;
  MH h = mhDIONew(path, SAMPLE_IN, SAMPLE_OUT, 2026, 1);
  if (h == 0) return fail("mhDIONew", DIO_ERR_OPEN);
  for (r = 0; r < SAMPLE_RECS; ++r) {
    makeRecord(r, rec);
    if ((rc = eDIOWriteRec(h, rec, 0, -1)) != DIO_OK) return fail("eDIOWriteRec", rc);
  }
  if ((rc = eDIOClose(h)) != DIO_OK) return fail("eDIOClose", rc);
  return 0;
}

/* Up to four values of a record part, as floats. */
static void printValues(const char *label, const uint32_t *words, int32_t n) {
  int32_t i;
  printf("%s", label);
  for (i = 0; i < n && i < 4; ++i) printf(" %g", wordFloat(words[i]));
  if (n > 4) printf(" ...");
}

static int readBack(const char *path) {
  int32_t tag, magic, nRecs, recWords, nIn, nOut, n0, n1, n2, rc, index;
  uint32_t *rec;
  MH h;
  rc = eDIOGetHdr(path, &tag, &magic, &nRecs, &recWords, &nIn, &nOut, &n0, &n1, &n2);
  if (rc != DIO_OK) return fail("eDIOGetHdr", rc);
  if ((uint32_t)magic != DIO_HDR_MAGIC) {
    fprintf(stderr, "%s is not a dataset\n", path);
    return 1;
  }
  printf("%s: tag %d, %d records of %d words (%d in, %d out); lists %d / %d / %d\n", path,
         (int)tag, (int)nRecs, (int)recWords, (int)nIn, (int)nOut, (int)n0, (int)n1, (int)n2);
  if (nRecs <= 0 || recWords < 1) return 0;
  if ((h = mhDIOOpen(path)) == 0) return fail("mhDIOOpen", DIO_ERR_OPEN);
  rec = (uint32_t *)malloc((size_t)recWords * sizeof *rec);
  index = nRecs > 41 ? 41 : nRecs - 1;
  if (rec == NULL) return fail("malloc", DIO_ERR_NOMEM);
  if ((rc = eDIOReadRec(h, rec, index)) != DIO_OK) {
    free(rec);
    return fail("eDIOReadRec", rc);
  }
  printf("record %d: flags 0x%X,", (int)index, (unsigned)rec[0]);
  printValues(" inputs", rec + 1, nIn);
  printValues(", outputs", rec + 1 + nIn, nOut);
  printf("\n");
  free(rec);
  return eDIOClose(h) == DIO_OK ? 0 : fail("eDIOClose", DIO_ERR_WRITE);
}

/* The slot that holds the 1 of a one-hot output vector. */
static int32_t hotSlot(const float *outputs, int32_t nOut) {
  int32_t k, best = 0;
  for (k = 1; k < nOut; ++k)
    if (outputs[k] > outputs[best]) best = k;
  return best;
}

/* Class scores of a softmax-regression model: W (nOut x nIn, then nOut
 * biases) applied to the standardized inputs. */
static void scores(const float *model, const float *x, int32_t nIn, int32_t nOut, float *z) {
  int32_t k, i;
  for (k = 0; k < nOut; ++k) {
    float sum = model[nOut * nIn + k];
    for (i = 0; i < nIn; ++i) sum += model[k * nIn + i] * x[i];
    z[k] = sum;
  }
}

/* The standardized inputs of a record; input words hold float32 bits. */
static void standardize(const void *inputs, const float *centre, const float *scale, int32_t nIn, float *x) {
  int32_t i;
  for (i = 0; i < nIn; ++i) x[i] = (wordFloat(((const uint32_t *)inputs)[i]) - centre[i]) / scale[i];
}

/* Share of list 1 (validation) whose highest score is the true class. */
static float validationAccuracy(DIO *dio, const float *model, const float *centre, const float *scale,
                                float *x, float *z) {
  const int32_t nIn = dio->hdr.nIn, nOut = dio->hdr.nOut;
  int32_t right = 0, total = 0;
  void *inputs;
  float *outputs;
  eDIORewind(dio, 1, 0);
  while (eDIOGetNxtData(dio, 1, 0, &inputs, &outputs) == DIO_OK) {
    standardize(inputs, centre, scale, nIn, x);
    scores(model, x, nIn, nOut, z);
    right += hotSlot(z, nOut) == hotSlot(outputs, nOut);
    ++total;
  }
  return total > 0 ? (float)right / (float)total : 0.0f;
}

/* A few epochs of softmax regression by stochastic gradient descent over
 * the shuffled training list (list 0, drawn with wrapping, so each epoch
 * comes in a new order), each class's loss scaled by set-up's weight for
 * its output slot, which evens out rare and common classes.  Validation
 * accuracy (list 1) after every epoch. */
static int32_t trainSoftmax(DIO *dio, const float *classWeights) {
  const int32_t nIn = dio->hdr.nIn, nOut = dio->hdr.nOut, nTrain = lDIOGetNumRecs(dio, 0);
  const float rate = 0.05f;
  int32_t epoch, step, k, i, y, rc = DIO_OK;
  float *model, *centre, *scale, *x, *z, loss, top, sum;
  void *inputs;
  float *outputs;
  if (nTrain <= 0) return DIO_OK;
  model = (float *)calloc((size_t)(nOut * (nIn + 1)), sizeof *model);
  centre = (float *)calloc((size_t)nIn, sizeof *centre);
  scale = (float *)calloc((size_t)nIn, sizeof *scale);
  x = (float *)calloc((size_t)nIn, sizeof *x);
  z = (float *)calloc((size_t)nOut, sizeof *z);
  if (model == NULL || centre == NULL || scale == NULL || x == NULL || z == NULL) {
    rc = DIO_ERR_NOMEM;
    goto done;
  }
  /* Centre and scale of each input over one pass of the training list. */
  for (step = 0; step < nTrain; ++step) {
    if ((rc = eDIOGetNxtData(dio, 0, 1, &inputs, &outputs)) != DIO_OK) goto done;
    for (i = 0; i < nIn; ++i) {
      float v = wordFloat(((const uint32_t *)inputs)[i]);
      centre[i] += v;
      scale[i] += v * v;
    }
  }
  for (i = 0; i < nIn; ++i) {
    centre[i] /= (float)nTrain;
    scale[i] = scale[i] / (float)nTrain - centre[i] * centre[i];
    scale[i] = scale[i] > 1e-12f ? sqrtf(scale[i]) : 1.0f;
  }
  printf("training softmax regression, %d inputs, %d classes, weights", (int)nIn, (int)nOut);
  for (k = 0; k < nOut; ++k) printf(" %.3f", classWeights[k]);
  printf("\n");
  for (epoch = 1; epoch <= 8; ++epoch) {
    loss = 0.0f;
    for (step = 0; step < nTrain; ++step) {
      if ((rc = eDIOGetNxtData(dio, 0, 1, &inputs, &outputs)) != DIO_OK) goto done;
      standardize(inputs, centre, scale, nIn, x);
      scores(model, x, nIn, nOut, z);
      y = hotSlot(outputs, nOut);
      for (top = z[0], k = 1; k < nOut; ++k)
        if (z[k] > top) top = z[k];
      for (sum = 0.0f, k = 0; k < nOut; ++k) sum += z[k] = expf(z[k] - top);
      loss -= classWeights[y] * logf(z[y] / sum);
      /* The gradient of the weighted cross-entropy: w_y (p - onehot). */
      for (k = 0; k < nOut; ++k) {
        float g = classWeights[y] * (z[k] / sum - (k == y ? 1.0f : 0.0f));
        for (i = 0; i < nIn; ++i) model[k * nIn + i] -= rate * g * x[i];
        model[nOut * nIn + k] -= rate * g;
      }
    }
    printf("epoch %d: training loss %.4f, validation accuracy %.3f\n", (int)epoch, loss / (float)nTrain,
           validationAccuracy(dio, model, centre, scale, x, z));
  }
done:
  free(model);
  free(centre);
  free(scale);
  free(x);
  free(z);
  return rc;
}

static int train(const char *path) {
  /* The caller's generator state.  Set-up receives its ADDRESS and the
   * shuffles advance it, so it must outlive the set-up. */
  uint64_t generator = 20261223u;
  int32_t rc, classes, probs, onehot, stats, id, perClass[MAX_SHOWN_CLASSES], k, epoch, step, seen;
  int32_t nIn, nOut, nCls, nClasses, w;
  uint32_t *firstAndLast;
  float *means, *weights, *aux, *outputs, *pattern;
  void *inputs;
  MH h = mhDIOOpen(path);
  DIO *dio;
  if (h == 0) return fail("mhDIOOpen", DIO_ERR_OPEN);
  rc = eDIOSetUp(h, 1, NULL, (uint64_t)(uintptr_t)&generator);
  if (rc != DIO_OK) return fail("eDIOSetUp", rc);
  dio = (DIO *)vpMH2Memt(NULL, h);
  nIn = dio->hdr.nIn;
  nOut = dio->hdr.nOut;
  nCls = nOut == 1 ? 2 : nOut; /* output slots of the statistics */

  eDIOCheckFlags(dio, &classes, &probs, &onehot, &stats);
  eDIOGetFCPtrs(dio, &means, &weights, &aux);
  printf("set-up: classes %d, probabilities %d, one-hot %d, statistics %d\n", (int)classes,
         (int)probs, (int)onehot, (int)stats);
  if (stats) {
    printf("means  ");
    for (k = 0; k < nCls; ++k) printf(" %.4f", means[k]);
    printf("\nweights");
    for (k = 0; k < nCls; ++k) printf(" %.4f", weights[k]);
    printf("\n");
  }
  nClasses = classes ? dio->classTab->nClasses : 0;
  if (nClasses > MAX_SHOWN_CLASSES) nClasses = MAX_SHOWN_CLASSES;

  /* Lists start in file order; shuffle the training list before the first
   * epoch.  Every later epoch reshuffles it when the wrapping draw rewinds.
   * Class indices follow the order in which classes first appear in lists 0
   * and 1. */
  eDIORewind(dio, 0, 1);
  for (epoch = 0; epoch < 2 && lDIOGetNumRecs(dio, 0) > 0; ++epoch) {
    memset(perClass, 0, sizeof perClass);
    printf("shuffled epoch %d: ", (int)epoch);
    for (step = 0; step < lDIOGetNumRecs(dio, 0); ++step) {
      if ((rc = eDIONxtDataID(dio, 0, 1, &id)) != DIO_OK) return fail("eDIONxtDataID", rc);
      if (step < 8) printf("%d ", (int)id);
      k = nDIOGetClass(dio, id);
      if (k >= 0 && k < nClasses) ++perClass[k];
    }
    printf("... per class");
    for (k = 0; k < nClasses; ++k) printf(" %d", (int)perClass[k]);
    printf("\n");
  }

  if (onehot && stats && nIn > 0 && nOut > 1) {
    if ((rc = trainSoftmax(dio, weights)) != DIO_OK) return fail("training", rc);
  }

  seen = 0;
  eDIORewind(dio, 1, 0);
  while ((rc = eDIOGetNxtData(dio, 1, 0, &inputs, &outputs)) == DIO_OK) ++seen;
  printf("validation list: %d records, then %d (%s)\n", (int)seen, (int)rc, vpDIOErrText(rc));

  /* The first test record, with only the first and last inputs delivered. */
  if (nIn > 0 && eDIONxtDataID(dio, 2, 0, &id) == DIO_OK) {
    firstAndLast = (uint32_t *)calloc((size_t)(((nIn - 1) >> 5) + 1), sizeof *firstAndLast);
    if (firstAndLast == NULL) return fail("calloc", DIO_ERR_NOMEM);
    firstAndLast[0] |= 1u;
    firstAndLast[(nIn - 1) >> 5] |= 1u << ((nIn - 1) & 31);
    rc = eDIOSetVarSel(h, firstAndLast);
    free(firstAndLast);
    if (rc != DIO_OK) return fail("eDIOSetVarSel", rc);
    if ((rc = eDIODataByID(dio, id, &inputs, &outputs)) != DIO_OK) return fail("eDIODataByID", rc);
    printf("test record %d, inputs 1 and %d: %g %g -> class %d\n", (int)id, (int)nIn,
           wordFloat(((uint32_t *)inputs)[0]), wordFloat(((uint32_t *)inputs)[nIn > 1 ? 1 : 0]),
           (int)nDIOGetClass(dio, id));
  }
  for (k = 0; k < nClasses; ++k) {
    eDIODataByClass(dio, k, &pattern);
    printf("class %d pattern:", (int)k);
    for (w = 0; w < nOut; ++w) printf(" %g", pattern[w]);
    printf("\n");
  }
  return eDIOClose(h) == DIO_OK ? 0 : fail("eDIOClose", DIO_ERR_WRITE);
}

int main(int argc, char **argv) {
  const char *path;
  if (argc == 3 && strcmp(argv[1], "--write-sample") == 0) {
    path = argv[2];
    if (writeSample(path)) return 1;
  } else if (argc == 2 && argv[1][0] != '-') {
    path = argv[1];
  } else {
    fprintf(stderr, "usage: dtio_demo [--write-sample] DATASET\n");
    return 2;
  }
  if (readBack(path) || train(path)) return 1;
  return 0;
}
