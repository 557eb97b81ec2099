// Output statistics and weights.  The precisions are part of the results:
// running sums, minima and maxima are single precision; the steps marked
// double below run in double and round to single where stated.
#include "dtio/setup/stats.h"

#include <cmath>

#include "dtio/internal.h"
#include "dtio/setup/classtab.h"

namespace dtio {

namespace {

constexpr double kTolerance = 1e-6;

bool below(float v, double limit) { return static_cast<double>(v) < limit; }

// One output: the two stored values must be exactly 0 and 1 (within 1e-6).
bool binaryOneHot(const DIOClassTab &tab) {
  float p0 = tab.pattern[0], p1 = tab.pattern[1];
  float higher = p1 > p0 ? p1 : p0;
  float lower = p1 > p0 ? p0 : p1;
  float offOne = static_cast<float>(static_cast<double>(higher) - 1.0);
  return std::fabs(static_cast<double>(offOne)) < kTolerance &&
         std::fabs(static_cast<double>(lower)) < kTolerance;
}

// Several outputs: the largest element of every stored pattern is 1.
bool patternsOneHot(const DIOClassTab &tab) {
  for (int32_t i = 0; i < tab.nClasses; ++i) {
    float top = tab.pattern[static_cast<size_t>(i) * tab.width + tab.argMax[i]];
    if (!(std::fabs(static_cast<double>(top) - 1.0) <= kTolerance)) return false;
  }
  return true;
}

// Weights proportional to the inverse slot means, averaging 1.
int32_t inverseMeanWeights(DIO *dio, int32_t nCls) {
  double sum = 0.0;
  for (int32_t k = 0; k < nCls; ++k) {
    float m = dio->outMean[k];
    if (below(m, kTolerance)) return DIO_ERR_ZEROFREQ;
    dio->outWeight[k] = 1.0f / m;
    sum += static_cast<double>(dio->outWeight[k]);
  }
  float f = static_cast<float>(static_cast<double>(nCls) / sum);
  for (int32_t k = 0; k < nCls; ++k) dio->outWeight[k] = dio->outWeight[k] * f;
  return DIO_OK;
}

// Per output: the weight of value 1 of a 0/1 target, 1 when out of range.
void balancedWeights(DIO *dio, int32_t nOut) {
  for (int32_t k = 0; k < nOut; ++k) {
    float lo = dio->outMin[k], hi = dio->outMax[k], m = dio->outMean[k];
    float q = 1.0f - m;
    if (below(lo, -0.1) || static_cast<double>(hi) > 1.1 || below(m, kTolerance) ||
        below(q, kTolerance)) {
      dio->outWeight[k] = 1.0f;
      continue;
    }
    float a = 1.0f / q;
    float b = 1.0f / m;
    float s = a + b;
    dio->outWeight[k] = static_cast<float>((2.0 / static_cast<double>(s)) * static_cast<double>(b));
  }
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

bool isProbabilityVector(const float *x, int32_t nOut) {
  float sum = 0.0f;
  for (int32_t k = 0; k < nOut; ++k) {
    if (x[k] < 0.0f || x[k] > 1.0f) return false;
    sum += x[k];
  }
  if (nOut <= 1) return true;
  float off = static_cast<float>(std::fabs(1.0 - static_cast<double>(sum)));
  return !(static_cast<double>(off) > kTolerance);
}

int32_t statsFinish(DIO *dio, const StatsPass &pass) {
  const int32_t nOut = dio->hdr.nOut;
  const int32_t nCls = numClassSlots(nOut);
  if (pass.counted == 0) return DIO_ERR_NODATA;
  const float r = static_cast<float>(1.0 / pass.counted);
  for (int32_t k = 0; k < nOut; ++k) dio->outMean[k] = dio->outMean[k] * r;
  if (nOut == 1) dio->outMean[1] = 1.0f - dio->outMean[0];
  if (pass.classTest) {
    dio->flags |= DIO_CLASSES;
    const DIOClassTab &tab = *dio->classTab;
    if (nOut == 1 ? binaryOneHot(tab) : (pass.probTest && patternsOneHot(tab)))
      dio->flags |= DIO_ONEHOT;
  }
  if (pass.probTest) {
    dio->flags |= DIO_PROBS;
    int32_t rc = inverseMeanWeights(dio, nCls);
    if (rc != DIO_OK) return rc;
  } else {
    balancedWeights(dio, nOut);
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
