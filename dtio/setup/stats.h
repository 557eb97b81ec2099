// Output statistics over the records of lists 0 and 1, run by set-up in
// three steps around its read pass.
#ifndef QORV_DTIO_STATS_H
#define QORV_DTIO_STATS_H

#include <cstdint>

#include "dtio/dtio.h"
#include "dtio/setup/pattern_index.h"

namespace dtio {

// State of one pass; lives only during one set-up.
struct StatsPass {
  int32_t counted;
  bool classTest;  // the class table has taken every vector so far
  bool probTest;   // every vector so far is a probability vector
  PatternIndex classes;  // the class table's rows by their bits
};

// Before the pass (nOut > 0): initialise the class table and the arrays.
// 0, or the class table's code.
int32_t statsStart(DIO *dio, StatsPass *pass);

// One record of list 0 or 1, with x its nOut outputs.
void statsRecord(DIO *dio, StatsPass *pass, const float *x);

// After the pass: means, flags and weights.  0, -130 or -167.
int32_t statsFinish(DIO *dio, const StatsPass &pass);

}  // namespace dtio

#endif  // QORV_DTIO_STATS_H
