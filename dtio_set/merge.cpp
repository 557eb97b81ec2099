// The precisions follow set-up's: minima, maxima and the tests in single
// precision with comparisons in double; only the means differ (double sums,
// one rounding).
#include "dtio_set/merge.h"

#include <cmath>
#include <cstring>
#include <new>

#include "dtio/setup/pattern_index.h"
#include "shared/rules.h"

namespace dtio_set {

namespace {

using dtio::rules::largestElement;
using dtio::rules::samePattern;

int32_t classSlots(int32_t nOut) { return nOut == 1 ? 2 : nOut; }

// The class table as set-up fills it, with 64-bit counts.  Rows are stored
// as classes appear rather than for the whole capacity up front: the
// capacity is nOut rows of nOut outputs, which a shard's header alone sets
// (a file of 30,000 outputs would ask for 3.6 GB before its first record);
// a row not filled reads as set-up's unused row.
class PatternTable {
 public:
  PatternTable(int32_t capacity, int32_t width)
      : capacity_(capacity), width_(width), unused_(static_cast<size_t>(width), -1e6f) {}

  // The matching row, or the row x was added as (add), or -1.
  int32_t find(const float *x, bool add) {
    for (int32_t i = 0; i < nClasses_; ++i)
      if (samePattern(row(i), argMax_[i], x, width_)) {
        if (add) ++count_[i];
        return i;
      }
    if (!add || nClasses_ >= capacity_) return -1;
    pattern_.insert(pattern_.end(), x, x + width_);
    argMax_.push_back(largestElement(x, width_));
    count_.push_back(1);
    return nClasses_++;
  }

  int32_t nClasses() const { return nClasses_; }
  const float *rows() const { return pattern_.data(); }
  void count(int32_t i, int64_t n) { count_[i] += n; }
  const float *row(int32_t i) const {
    return i < nClasses_ ? &pattern_[static_cast<size_t>(i) * width_] : unused_.data();
  }
  int32_t argMax(int32_t i) const { return argMax_[i]; }
  int64_t count(int32_t i) const { return count_[i]; }

 private:
  int32_t capacity_, width_;
  std::vector<float> unused_;
  std::vector<float> pattern_;
  std::vector<int32_t> argMax_;
  std::vector<int64_t> count_;
  int32_t nClasses_ = 0;
};

}  // namespace

// What set-up's record step gathers, over all shards.
struct MergePass {
  explicit MergePass(int32_t width)
      : nOut(width),
        sum(static_cast<size_t>(width), 0.0),
        lo(static_cast<size_t>(width), 1e30f),
        hi(static_cast<size_t>(width), -1e30f),
        table(classSlots(width), width) {}

  // As set-up's record step, with the class table's rows indexed by their
  // bits as set-up indexes them: a vector met before finds its row in one
  // probe, its probability test in the row's mark, and leaves the minima
  // and maxima alone (its values, finite, moved them already; they move
  // only to strictly smaller or larger values).  Only the sums take every
  // record, in order.
  void record(const float *x) {
    ++counted;
    bool known = false, isProb = false;
    // A vector holding a NaN is never a class: the class test stops at it
    // (the table keeps the rows it has), and it is no probability vector.
    if (classTest && dtio::rules::holdsNaN(x, nOut)) classTest = false;
    if (classTest) {
      const uint64_t hash = dtio::PatternIndex::hashOf(x, nOut);
      const int32_t row = index.find(table.rows(), nOut, x, hash);
      if (row >= 0) {
        table.count(row, 1);
        isProb = index.markOf(row);
        known = true;
      } else {
        isProb = dtio::rules::isProbabilityVector(x, nOut);
        const int32_t before = table.nClasses();
        const int32_t found = table.find(x, true);
        if (found < 0) classTest = false;
        else if (table.nClasses() > before) index.insert(table.rows(), nOut, found, hash, isProb);
      }
    } else {
      isProb = probTest && dtio::rules::isProbabilityVector(x, nOut);
    }
    if (!isProb) probTest = false;
    double *__restrict s = sum.data();
    if (known) {
      for (int32_t k = 0; k < nOut; ++k) s[k] += static_cast<double>(x[k]);
      return;
    }
    float *__restrict l = lo.data(), *__restrict h = hi.data();
    for (int32_t k = 0; k < nOut; ++k) {
      if (x[k] < l[k]) l[k] = x[k];
      if (x[k] > h[k]) h[k] = x[k];
      s[k] += static_cast<double>(x[k]);
    }
  }

  int32_t nOut;
  int64_t counted = 0;
  std::vector<double> sum;
  std::vector<float> lo, hi;
  PatternTable table;
  dtio::PatternIndex index{};
  bool classTest = true, probTest = true;
};

namespace {

using Pass = MergePass;

std::string shardName(size_t k) { return "shard " + std::to_string(k); }

bool isSetUp(DIO *dio) { return eDIOCheckFlags(dio, nullptr, nullptr, nullptr, nullptr) == DIO_OK; }

// Marks the records of lists 0 and 1, so that one in both counts once and
// the order of a shuffled list 0 does not matter.  false for an entry that
// names no record.
bool markCounted(const DIO *dio, std::vector<bool> &counted) {
  const int32_t nRecs = dio->hdr.nRecs;
  counted.assign(static_cast<size_t>(nRecs), false);
  const bool inMemory = (dio->flags & DIO_INMEM) != 0;
  const int64_t skip = (dio->flags & DIO_PACKED) ? 0 : 1;
  for (int list = 0; list < 2; ++list) {
    const int32_t n = dio->hdr.nSet[list];
    for (int32_t e = 0; e < n; ++e) {
      int64_t id;
      if (inMemory) {
        if (dio->stride <= 0) return false;
        id = (static_cast<int64_t>(dio->recPtr[list][e] - dio->data) - skip) / dio->stride;
      } else {
        const int64_t recBytes = 4 * static_cast<int64_t>(dio->hdr.recWords);
        id = (static_cast<int64_t>(dio->recOff[list][e]) - dio->hdr.dataOff - 4) / recBytes;
      }
      if (id < 0 || id >= nRecs) return false;
      counted[static_cast<size_t>(id)] = true;
    }
  }
  return true;
}

// A shard that is set up: its lists name the records.
int32_t passListed(DIO *dio, size_t k, Pass &pass, std::string &why) {
  std::vector<bool> counted;
  if (!markCounted(dio, counted)) {
    why = shardName(k) + ": a list entry names no record";
    return DIO_ERR_READ;
  }
  for (size_t id = 0; id < counted.size(); ++id) {
    if (!counted[id]) continue;
    float *x = nullptr;
    const int32_t rc = eDIODataByID(dio, static_cast<int32_t>(id), nullptr, &x);
    if (rc != DIO_OK || x == nullptr) {
      why = shardName(k) + ": record " + std::to_string(id) + " could not be read";
      return rc != DIO_OK ? rc : DIO_ERR_READ;
    }
    pass.record(x);
  }
  return DIO_OK;
}

// A shard whose own set-up failed (no record in lists 0 and 1, or a slot
// empty in it alone, -167): its records are read by position.
int32_t passUnlisted(DIO *dio, size_t k, Pass &pass, std::string &why) {
  const DIOHdr &h = dio->hdr;
  if (h.nRecs < 0 || h.recWords != 1 + h.nIn + h.nOut) {
    why = shardName(k) + ": its header does not describe its records";
    return DIO_ERR_READ;
  }
  std::vector<uint32_t> buf(static_cast<size_t>(h.recWords));
  for (int32_t id = 0; id < h.nRecs; ++id) {
    const int32_t rc = eDIOReadRec(dio->hSelf, buf.data(), id);
    if (rc != DIO_OK) {
      why = shardName(k) + ": record " + std::to_string(id) + " could not be read";
      return rc;
    }
    if (!(buf[0] & (DIO_REC_SET0 | DIO_REC_SET1))) continue;
    std::vector<float> outs(static_cast<size_t>(h.nOut));
    std::memcpy(outs.data(), buf.data() + 1 + h.nIn, 4 * outs.size());
    pass.record(outs.data());
  }
  return DIO_OK;
}

void oneShard(DIO *dio, Findings &out) {
  int32_t c = 0, p = 0, o = 0, s = 0;
  eDIOCheckFlags(dio, &c, &p, &o, &s);
  out.classes = c != 0;
  out.probs = p != 0;
  out.onehot = o != 0;
  out.stats = s != 0;
  out.nanMean = (dio->flags & DIO_NANMEAN) != 0;
  const size_t n = static_cast<size_t>(out.nCls);
  float *means = nullptr, *weights = nullptr, *aux = nullptr;
  eDIOGetFCPtrs(dio, &means, &weights, &aux);
  if (n > 0) {
    out.mean.assign(means, means + n);
    out.weight.assign(weights, weights + n);
    out.aux.assign(aux, aux + n);
    out.min.assign(dio->outMin, dio->outMin + n);
    out.max.assign(dio->outMax, dio->outMax + n);
  }
  std::vector<int32_t> identity;
  const DIOClassTab *tab = dio->classTab;
  if (tab != nullptr && tab->capacity > 0 && tab->nClasses > 0) {
    out.nClasses = tab->nClasses;
    out.patterns.assign(tab->pattern, tab->pattern + static_cast<size_t>(tab->nClasses) * tab->width);
    for (int32_t i = 0; i < tab->nClasses; ++i) {
      out.counts.push_back(tab->count[i]);
      identity.push_back(out.classes ? i : -1);
    }
  }
  out.classMap.push_back(identity);
}

int32_t finish(const std::vector<ShardView> &shards, Pass &pass, Findings &out, std::string &why) {
  const int32_t nOut = out.nOut, nCls = out.nCls;
  if (pass.counted == 0) {
    why = "no record in lists 0 and 1 of any shard";
    return DIO_ERR_NODATA;
  }
  out.mean.assign(static_cast<size_t>(nCls), 0.0f);
  out.weight.assign(static_cast<size_t>(nCls), 0.0f);
  out.aux.assign(static_cast<size_t>(nCls), 0.0f);
  out.min.assign(static_cast<size_t>(nCls), 0.0f);
  out.max.assign(static_cast<size_t>(nCls), 0.0f);
  for (int32_t k = 0; k < nOut; ++k) {
    out.mean[k] = static_cast<float>(pass.sum[k] / static_cast<double>(pass.counted));
    out.min[k] = pass.lo[k];
    out.max[k] = pass.hi[k];
  }
  if (nOut == 1) out.mean[1] = 1.0f - out.mean[0];
  for (int32_t k = 0; k < nOut; ++k)
    if (std::isnan(out.mean[k])) out.nanMean = true;

  const PatternTable &tab = pass.table;
  out.classes = pass.classTest;
  out.probs = pass.probTest;
  if (out.classes) {
    if (nOut == 1) {
      out.onehot = dtio::rules::binaryOneHot(tab.row(0)[0], tab.row(1)[0]);
    } else if (out.probs) {
      out.onehot = true;
      for (int32_t i = 0; i < tab.nClasses(); ++i)
        if (!dtio::rules::topIsOne(tab.row(i)[tab.argMax(i)])) out.onehot = false;
    }
  }
  if (out.probs) {
    const int32_t zero = dtio::rules::inverseMeanWeights(out.mean.data(), out.weight.data(), nCls);
    if (zero >= 0) {
      why = "output slot " + std::to_string(zero) + " has a mean below 1e-6 over the set";
      return DIO_ERR_ZEROFREQ;
    }
  } else {
    for (int32_t k = 0; k < nOut; ++k) out.weight[k] = dtio::rules::balancedWeight(out.min[k], out.max[k], out.mean[k]);
  }
  out.stats = true;

  out.nClasses = tab.nClasses();
  for (int32_t i = 0; i < out.nClasses; ++i) {
    out.patterns.insert(out.patterns.end(), tab.row(i), tab.row(i) + nOut);
    out.counts.push_back(tab.count(i));
  }
  // A shard's class is the merged class its pattern falls in.
  PatternTable &lookup = pass.table;
  for (const ShardView &s : shards) {
    std::vector<int32_t> map;
    const DIOClassTab *own = isSetUp(s.dio) ? s.dio->classTab : nullptr;
    if (own != nullptr && own->capacity > 0) {
      for (int32_t c = 0; c < own->nClasses; ++c)
        map.push_back(out.classes ? lookup.find(own->pattern + static_cast<size_t>(c) * own->width, false) : -1);
    }
    out.classMap.push_back(map);
  }
  return DIO_OK;
}

// The records of the shards read back into a pass, unless fed holds them.
int32_t merge(const std::vector<ShardView> &shards, Pass *fed, Findings &out, std::string &why) {
  if (shards.empty()) {
    why = "a set without shards";
    return DIO_ERR_ARG;
  }
  for (size_t k = 0; k < shards.size(); ++k) {
    const DIO *dio = shards[k].dio;
    if (dio == nullptr) {
      why = shardName(k) + ": no dataset object";
      return DIO_ERR_ARG;
    }
    if (dio->hdr.nOut != shards[0].dio->hdr.nOut || dio->hdr.nIn != shards[0].dio->hdr.nIn) {
      why = shardName(k) + ": its shape differs from shard 0's";
      return DIO_ERR_ARG;
    }
  }
  const int32_t nOut = shards[0].dio->hdr.nOut;
  out.nOut = nOut > 0 ? nOut : 0;
  out.nCls = classSlots(out.nOut);
  if (shards.size() == 1 && isSetUp(shards[0].dio)) {
    oneShard(shards[0].dio, out);
    return DIO_OK;
  }
  if (out.nOut == 0) {
    out.classMap.assign(shards.size(), {});
    return DIO_OK;
  }
  // Without a record in lists 0 and 1 nothing is counted: refused before the
  // pass sizes its arrays by nOut, which a header without records sets alone.
  int64_t listed = 0;
  for (const ShardView &s : shards) listed += int64_t{s.dio->hdr.nSet[0]} + s.dio->hdr.nSet[1];
  if (listed == 0) {
    why = "no record in lists 0 and 1 of any shard";
    return DIO_ERR_NODATA;
  }
  if (fed != nullptr) {
    if (fed->nOut != out.nOut) {
      why = "findings gathered for another number of outputs";
      return DIO_ERR_ARG;
    }
    return finish(shards, *fed, out, why);
  }
  Pass pass(out.nOut);
  for (size_t k = 0; k < shards.size(); ++k) {
    DIO *dio = shards[k].dio;
    const int32_t rc = isSetUp(dio) ? passListed(dio, k, pass, why) : passUnlisted(dio, k, pass, why);
    if (rc != DIO_OK) return rc;
  }
  return finish(shards, pass, out, why);
}

int32_t mergeChecked(const std::vector<ShardView> &shards, Pass *fed, Findings &out, std::string &why) {
  out = Findings{};
  why.clear();
  try {
    const int32_t rc = merge(shards, fed, out, why);
    if (rc != DIO_OK) out = Findings{};
    return rc;
  } catch (const std::bad_alloc &) {
    out = Findings{};
    why = "out of memory";
    return DIO_ERR_NOMEM;
  }
}

}  // namespace

int32_t mergeFindings(const std::vector<ShardView> &shards, Findings &out, std::string &why) {
  return mergeChecked(shards, nullptr, out, why);
}

MergeFeed::MergeFeed(int32_t nOut) {
  try {
    pass_ = new MergePass(nOut > 0 ? nOut : 0);
  } catch (const std::bad_alloc &) {
    failed_ = true;
  }
}

MergeFeed::~MergeFeed() { delete pass_; }

void MergeFeed::record(const float *outputs) {
  if (failed_) return;
  try {
    pass_->record(outputs);
  } catch (const std::bad_alloc &) {
    failed_ = true;
  }
}

int32_t mergeFed(const std::vector<ShardView> &shards, MergeFeed &feed, Findings &out, std::string &why) {
  if (feed.failed_) {
    out = Findings{};
    why = "out of memory";
    return DIO_ERR_NOMEM;
  }
  return mergeChecked(shards, feed.pass_, out, why);
}

int32_t mergedClassOf(const Findings &f, const float *outputs) {
  if (!f.classes || outputs == nullptr || f.nOut <= 0) return -1;
  for (int32_t i = 0; i < f.nClasses; ++i) {
    const float *row = &f.patterns[static_cast<size_t>(i) * f.nOut];
    if (samePattern(row, largestElement(row, f.nOut), outputs, f.nOut)) return i;
  }
  return -1;
}

}  // namespace dtio_set
