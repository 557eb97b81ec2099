// The merged findings of a set-up set, as the caller reads them.
#include "dtio_set/set_internal.h"

// Answers questions about a set from the findings merged at set-up and computes nothing itself.
// Each call first checks that the set exists and is set up, and otherwise reports no data or -1.
// Output pointers may be null, and arrays are handed out as pointers into the set's own vectors,
// not as copies.
extern "C" DIOSET_API int32_t eDIOSetCheckFlags(const DIOSet *set, int32_t *classes, int32_t *probs,
                                                int32_t *onehot, int32_t *stats) {
  bool up = set && set->setUp;
  const dtio_set::Findings *f = up ? &set->findings : nullptr;
  if (classes) *classes = f && f->classes;
  if (probs) *probs = f && f->probs;
  if (onehot) *onehot = f && f->onehot;
  if (stats) *stats = f && f->stats;
  return up ? DIO_OK : DIO_ERR_NODATA;
}

extern "C" DIOSET_API int32_t nDIOSetFlags(const DIOSet *set) {
  if (!set || !set->setUp) return -1;
  const dtio_set::Findings &f = set->findings;
  uint32_t bits = 0;
  if (f.classes) bits |= DIO_CLASSES;
  if (f.probs) bits |= DIO_PROBS;
  if (f.onehot) bits |= DIO_ONEHOT;
  if (f.stats) bits |= DIO_STATS;
  if (f.nanMean) bits |= DIO_NANMEAN;
  return static_cast<int32_t>(bits);
}

extern "C" DIOSET_API int32_t nDIOSetNumCls(const DIOSet *set) {
  return set && set->setUp ? set->findings.nCls : -1;
}

extern "C" DIOSET_API int32_t eDIOSetFindings(const DIOSet *set, const float **means, const float **weights,
                                              const float **mins, const float **maxs) {
  // On failure each requested pointer is set to null, so the caller is not left with an old one.
  const float *none = nullptr;
  bool ok = set && set->setUp && set->findings.stats && set->findings.nCls > 0;
  const dtio_set::Findings *f = ok ? &set->findings : nullptr;
  if (means) *means = f ? f->mean.data() : none;
  if (weights) *weights = f ? f->weight.data() : none;
  if (mins) *mins = f ? f->min.data() : none;
  if (maxs) *maxs = f ? f->max.data() : none;
  return ok ? DIO_OK : DIO_ERR_NODATA;
}

extern "C" DIOSET_API int32_t nDIOSetNumClasses(const DIOSet *set) {
  if (!set || !set->setUp) return -1;
  // Merging keeps the table's rows even when the class test failed, so the flag decides here, not
  // the row count.
  return set->findings.classes ? set->findings.nClasses : 0;
}

extern "C" DIOSET_API int32_t eDIOSetClass(const DIOSet *set, int32_t k, const float **pattern,
                                           int64_t *count) {
  if (!set || !set->setUp) return DIO_ERR_NODATA;
  const dtio_set::Findings &f = set->findings;
  if (!f.classes || k < 0 || k >= f.nClasses) return DIO_ERR_ARG;
  // Rows lie end to end, nOut floats each: with nOut 3, class 2 starts at element 6.
  if (pattern) *pattern = f.patterns.data() + static_cast<size_t>(k) * static_cast<size_t>(f.nOut);
  if (count) *count = f.counts[static_cast<size_t>(k)];
  return DIO_OK;
}
