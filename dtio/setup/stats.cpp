// Output statistics and weights.  The precisions are part of the results:
// running sums, minima and maxima are single precision; the steps marked
// double below run in double and round to single where stated.
#include "dtio/setup/stats.h"

#include <cmath>

#include "dtio/internal.h"
#include "dtio/setup/classtab.h"

namespace dtio {

namespace {

// One output: the two stored values must be exactly 0 and 1 (within 1e-6).
bool binaryOneHot(const DIOClassTab &tab) { return rules::binaryOneHot(tab.pattern[0], tab.pattern[1]); }

// Several outputs: the largest element of every stored pattern is 1.
bool patternsOneHot(const DIOClassTab &tab) {
  for (int32_t i = 0; i < tab.nClasses; ++i)
    if (!rules::topIsOne(tab.pattern[static_cast<size_t>(i) * tab.width + tab.argMax[i]])) return false;
  return true;
}

}  // namespace

int32_t statsStart(DIO *dio, StatsPass *pass, PatternIndex *classes) {
  const int32_t nOut = dio->hdr.nOut;
  int32_t rc = eDIOClassTabInit(dio->classTab, numClassSlots(nOut), nOut);
  if (rc != DIO_OK) return rc;
  for (int32_t k = 0; k < nOut; ++k) {
    dio->outMean[k] = 0.0f;
    dio->outMin[k] = 1e30f;
    dio->outMax[k] = -1e30f;
  }
  pass->counted = 0;
  pass->nOut = nOut;
  pass->tab = dio->classTab;
  pass->lo = dio->outMin;
  pass->hi = dio->outMax;
  pass->sum = dio->outMean;
  *classes = PatternIndex();  // empty, as the table is
  pass->classes = classes;
  pass->classTest = true;
  pass->probTest = true;
  return DIO_OK;
}

int32_t statsFinish(DIO *dio, const StatsPass &pass) {
  const int32_t nOut = dio->hdr.nOut;
  const int32_t nCls = numClassSlots(nOut);
  if (pass.counted == 0) return DIO_ERR_NODATA;
  const float r = static_cast<float>(1.0 / pass.counted);
  for (int32_t k = 0; k < nOut; ++k) dio->outMean[k] = dio->outMean[k] * r;
  if (nOut == 1) dio->outMean[1] = 1.0f - dio->outMean[0];
  for (int32_t k = 0; k < nOut; ++k)
    if (std::isnan(dio->outMean[k])) dio->flags |= DIO_NANMEAN;
  if (pass.classTest) {
    dio->flags |= DIO_CLASSES;
    const DIOClassTab &tab = *dio->classTab;
    if (nOut == 1 ? binaryOneHot(tab) : (pass.probTest && patternsOneHot(tab)))
      dio->flags |= DIO_ONEHOT;
  }
  if (pass.probTest) {
    dio->flags |= DIO_PROBS;
    if (rules::inverseMeanWeights(dio->outMean, dio->outWeight, nCls) >= 0) return DIO_ERR_ZEROFREQ;
  } else {
    for (int32_t k = 0; k < nOut; ++k)
      dio->outWeight[k] = rules::balancedWeight(dio->outMin[k], dio->outMax[k], dio->outMean[k]);
  }
  dio->flags |= DIO_STATS;
  return DIO_OK;
}

}  // namespace dtio

extern "C" {

int32_t eDIOCheckFlags(DIO *dio, int32_t *classes, int32_t *probs, int32_t *onehot,
                       int32_t *stats) {
  int32_t *const out[4] = {classes, probs, onehot, stats};
  static constexpr uint32_t kBits[4] = {DIO_CLASSES, DIO_PROBS, DIO_ONEHOT, DIO_STATS};
  for (int32_t *p : out)
    if (p != nullptr) *p = 0;
  if (dio == nullptr || !(dio->flags & DIO_SETUP)) return DIO_ERR_NODATA;
  for (int i = 0; i < 4; ++i)
    if (out[i] != nullptr && (dio->flags & kBits[i])) *out[i] = 1;
  return DIO_OK;
}

int32_t eDIOGetFCPtrs(DIO *dio, float **means, float **weights, float **aux) {
  *means = dio->outMean;
  *weights = dio->outWeight;
  *aux = dio->outAux;
  return DIO_OK;
}

}  // extern "C"
