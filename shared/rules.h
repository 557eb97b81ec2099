// Set-up's rules on output vectors, in one place: when two outputs are the
// same class pattern, when a vector is a probability vector, when the
// classes are one-hot codes, and how the weights follow from the means.
// Header-only and on plain arrays, shared on purpose: the core's set-up, the
// set library's merge of the findings of many files and the Python module's
// class lookup all apply exactly these rules (a set of one file gives that
// file's findings bit for bit).  Each step is single precision and each
// comparison double, as the results are specified.
#ifndef QORV_SHARED_RULES_H
#define QORV_SHARED_RULES_H

#include <cmath>
#include <cstdint>

namespace dtio {
namespace rules {

constexpr double kTolerance = 1e-6;

inline bool below(float v, double limit) { return static_cast<double>(v) < limit; }

// Index of the first largest element; a NaN never compares greater, so it is
// never chosen (and a NaN at element 0 leaves the index at 0).
inline int32_t largestElement(const float *x, int32_t width) {
  int32_t best = 0;
  float top = x[0];
  for (int32_t k = 1; k < width; ++k) {
    if (x[k] > top) {
      top = x[k];
      best = k;
    }
  }
  return best;
}

// x is the pattern row (whose largest element is at a): equal within 1e-6
// at a, and, with more than one element, a squared distance below 1e-6.
inline bool samePattern(const float *row, int32_t a, const float *x, int32_t width) {
  const float d = row[a] - x[a];
  if (!(std::fabs(static_cast<double>(d)) < kTolerance)) return false;
  if (width == 1) return true;
  float s = 0.0f;
  for (int32_t k = 0; k < width; ++k) {
    const float e = row[k] - x[k];
    const float sq = e * e;
    s = s + sq;
  }
  return static_cast<double>(s) < kTolerance;
}

// Whether one of the n elements is not a number.  Such a vector is never a
// class pattern or a probability vector: set-up stops feeding the class
// table at it, and the probability test fails.
inline bool holdsNaN(const float *x, int32_t n) {
  for (int32_t k = 0; k < n; ++k)
    if (std::isnan(x[k])) return true;
  return false;
}

// Every element in [0, 1] (so none is a NaN) and, with more than one, a sum
// within 1e-6 of 1.
inline bool isProbabilityVector(const float *x, int32_t nOut) {
  float sum = 0.0f;
  for (int32_t k = 0; k < nOut; ++k) {
    if (!(x[k] >= 0.0f && x[k] <= 1.0f)) return false;
    sum += x[k];
  }
  if (nOut <= 1) return true;
  const float off = static_cast<float>(std::fabs(1.0 - static_cast<double>(sum)));
  return !(static_cast<double>(off) > kTolerance);
}

// One output: the two stored values are 0 and 1 (within 1e-6).
inline bool binaryOneHot(float p0, float p1) {
  const float higher = p1 > p0 ? p1 : p0;
  const float lower = p1 > p0 ? p0 : p1;
  const float offOne = static_cast<float>(static_cast<double>(higher) - 1.0);
  return std::fabs(static_cast<double>(offOne)) < kTolerance && std::fabs(static_cast<double>(lower)) < kTolerance;
}

// Several outputs: a stored pattern's largest element is 1 (within 1e-6).
inline bool topIsOne(float top) { return std::fabs(static_cast<double>(top) - 1.0) <= kTolerance; }

// Weights proportional to the inverse slot means, averaging 1.  Returns the
// first slot whose mean is below 1e-6 (the weights then incomplete), or -1.
inline int32_t inverseMeanWeights(const float *mean, float *weight, int32_t nCls) {
  double sum = 0.0;
  for (int32_t k = 0; k < nCls; ++k) {
    if (below(mean[k], kTolerance)) return k;
    weight[k] = 1.0f / mean[k];
    sum += static_cast<double>(weight[k]);
  }
  const float f = static_cast<float>(static_cast<double>(nCls) / sum);
  for (int32_t k = 0; k < nCls; ++k) weight[k] = weight[k] * f;
  return -1;
}

// The weight of value 1 of a 0/1 target of minimum lo, maximum hi and mean
// m; 1 for an output outside that range, and for a mean that is not a
// number (an output holding a NaN), so that no weight is ever a NaN.
inline float balancedWeight(float lo, float hi, float m) {
  const float q = 1.0f - m;
  if (std::isnan(m) || below(lo, -0.1) || static_cast<double>(hi) > 1.1 || below(m, kTolerance) || below(q, kTolerance)) return 1.0f;
  const float a = 1.0f / q;
  const float b = 1.0f / m;
  const float s = a + b;
  return static_cast<float>((2.0 / static_cast<double>(s)) * static_cast<double>(b));
}

}  // namespace rules
}  // namespace dtio

#endif  // QORV_SHARED_RULES_H
