// Findings until the merge over several shards is built in: a set of one
// shard gets exactly that shard's findings, a larger set none (its flags
// read 0 and eDIOSetFindings answers DIO_ERR_NODATA).  The build uses
// merge.cpp in place of this file once it exists.
#include <cstring>

#include "dtio_set/set_internal.h"

namespace dtio_set {

int32_t mergeFindings(const std::vector<ShardView> &shards, Findings &out, std::string &why) {
  out = Findings{};
  out.classMap.assign(shards.size(), {});
  why.clear();
  DIO *dio = shards.size() == 1 ? shards[0].dio : nullptr;
  if (!dio) return DIO_OK;
  int32_t classes = 0, probs = 0, onehot = 0, stats = 0;
  eDIOCheckFlags(dio, &classes, &probs, &onehot, &stats);
  out.classes = classes != 0;
  out.probs = probs != 0;
  out.onehot = onehot != 0;
  out.stats = stats != 0;
  out.nOut = dio->hdr.nOut;
  out.nCls = out.nOut == 0 ? 0 : out.nOut == 1 ? 2 : out.nOut;
  if (out.nCls > 0 && dio->outMean) {
    size_t n = static_cast<size_t>(out.nCls);
    out.mean.assign(dio->outMean, dio->outMean + n);
    out.weight.assign(dio->outWeight, dio->outWeight + n);
    out.aux.assign(dio->outAux, dio->outAux + n);
    out.min.assign(dio->outMin, dio->outMin + n);
    out.max.assign(dio->outMax, dio->outMax + n);
  }
  const DIOClassTab *t = dio->classTab;
  if (out.classes && t) {
    out.nClasses = t->nClasses;
    out.patterns.assign(t->pattern, t->pattern + static_cast<size_t>(t->nClasses) * static_cast<size_t>(t->width));
    for (int32_t k = 0; k < t->nClasses; ++k) {
      out.counts.push_back(t->count[k]);
      out.classMap[0].push_back(k);
    }
  }
  return DIO_OK;
}

}  // namespace dtio_set
