// Output statistics over the records of lists 0 and 1, run by set-up in
// three steps around its read pass.
#ifndef QORV_DTIO_STATS_H
#define QORV_DTIO_STATS_H

#include <cstdint>

#include "dtio/dtio.h"
#include "dtio/setup/pattern_index.h"
#include "shared/rules.h"

namespace dtio {

// State of one pass; lives only during one set-up.  What the records are
// compared with and added to is fixed by statsStart, so that the per-record
// step reads no object field.
struct StatsPass {
  int32_t counted;
  bool classTest;  // the class table has taken every vector so far
  bool probTest;   // every vector so far is a probability vector
  int32_t nOut;
  DIOClassTab *tab;
  float *lo, *hi, *sum;   // the object's outMin, outMax and outMean
  PatternIndex *classes;  // the class table's rows by their bits
};

// Before the pass (nOut > 0): initialise the class table, the arrays and the
// (emptied) index.  The pass may run on a copy of *pass (a local the compiler
// can keep in registers) and copy it back before statsFinish.
// 0, or the class table's code.
int32_t statsStart(DIO *dio, StatsPass *pass, PatternIndex *classes);

// A vector holding a NaN fails both tests.
using rules::isProbabilityVector;

// The running minima, maxima and sums; the arrays never overlap the record,
// which lets the compiler run the slots side by side.
inline void accumulate(float *__restrict lo, float *__restrict hi, float *__restrict sum,
                       const float *__restrict x, int32_t nOut) {
  for (int32_t k = 0; k < nOut; ++k) {
    const float v = x[k];
    lo[k] = v < lo[k] ? v : lo[k];
    hi[k] = v > hi[k] ? v : hi[k];
    sum[k] += v;
  }
}

inline void accumulateSums(float *__restrict sum, const float *__restrict x, int32_t nOut) {
  for (int32_t k = 0; k < nOut; ++k) sum[k] += x[k];
}

// One record of list 0 or 1, with x its nOut outputs.  Inline: the pass runs
// it for every record.
inline void statsRecord(StatsPass *pass, const float *x) {
  const int32_t nOut = pass->nOut;
  ++pass->counted;
  // The probability test depends on x's bits only, so a vector found in the
  // pattern index takes the result recorded with its row; the test runs
  // (and `seen` stays false) only for a vector the index does not hold.
  bool seen = true;
  auto probability = [pass, x, nOut, &seen] {
    seen = false;
    return pass->probTest && isProbabilityVector(x, nOut);
  };
  // The index holds no row with a NaN, so only a vector it misses is tested.
  auto noNaN = [x, nOut] { return !rules::holdsNaN(x, nOut); };
  bool isProb;
  if (pass->classTest) {
    if (findOrAddClass(pass->tab, pass->classes, x, probability, noNaN, &isProb) < 0)
      pass->classTest = false;
  } else {
    isProb = probability();
  }
  if (!isProb) pass->probTest = false;
  // A vector the index holds has the bits of an earlier, finite one, which
  // the minima and maxima have taken already: they only ever move to a
  // strictly smaller (larger) value, so the same values cannot move them
  // again.  The sums must still take every record, in order.
  if (seen)
    accumulateSums(pass->sum, x, nOut);
  else
    accumulate(pass->lo, pass->hi, pass->sum, x, nOut);
}

// After the pass: means, flags (DIO_NANMEAN among them) and weights.  0,
// -130 or -167.
int32_t statsFinish(DIO *dio, const StatsPass &pass);

}  // namespace dtio

#endif  // QORV_DTIO_STATS_H
