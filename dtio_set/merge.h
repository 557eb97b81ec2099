// Findings of a set: the output statistics, flags, weights and classes of
// its shards taken together, as set-up would find them for one file holding
// all their records in manifest order.
#ifndef QORV_DTIO_SET_MERGE_H
#define QORV_DTIO_SET_MERGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "dtio/dtio.h"

namespace dtio_set {

// A shard as the merge sees it, set up by eDIOSetUp.  A shard whose own
// set-up failed may be passed not set up (opened only): with outputs, one
// without records in lists 0 and 1 fails with -130, and one lacking a class
// that other shards hold fails with -167 under probability targets.  Its
// records are then read by position (eDIOReadRec).
struct ShardView {
  DIO *dio;
  int64_t firstId;
  int64_t nRecs;
};

struct Findings {
  bool classes = false, probs = false, onehot = false, stats = false;
  bool nanMean = false;  // a mean is not a number (DIO_NANMEAN)
  int32_t nCls = 0, nOut = 0;
  std::vector<float> mean, weight, aux, min, max;  // nCls each
  int32_t nClasses = 0;
  std::vector<float> patterns;                     // nClasses * nOut, order of first appearance
  std::vector<int64_t> counts;                     // nClasses
  std::vector<std::vector<int32_t>> classMap;      // per shard: its class index -> merged index (-1 none)
};

// One shard: exactly its own findings (flags, means, weights, aux, minima,
// maxima, class table), and classMap[0] the identity (all -1 when it is not
// a classification set).
//
// Several shards: the records of lists 0 and 1 (each once) of every shard, in
// manifest order and file order within a shard, are read back through
// eDIODataByID and pass through exactly the tests of set-up: minima, maxima,
// the probability test per vector, the class table of capacity nCls (first
// match within the tolerance wins, new patterns appended, feeding stops at
// the first pattern that finds it full or holds a NaN) and the one-hot test;
// the weights
// follow from the means by the rules of set-up, including -167.  The
// difference: a mean is the double sum of its output divided by the 64-bit
// record count and rounded once to float, which is more accurate than the
// running float sum set-up keeps for a single file (and so may differ from
// it in the last bits, and the weights with it).  classMap[k] maps shard k's
// classes to the merged ones, all -1 when the set is not a classification set
// (empty for a shard passed not set up: use mergedClassOf for its records).
// A single shard passed not set up takes the path of several, and so fails
// as its set-up did.
//
// 0, or a DIO_ERR_* code with why naming the shard by its index: -1 for no
// shard, a null object or a shape that differs from shard 0's; -130 for
// outputs and no record in lists 0 and 1 in any shard; -131 (or the code of
// eDIODataByID / eDIOReadRec) when a record cannot be read; -3 when memory
// runs out; -167 as set-up.  out is cleared
// first and holds nothing useful after a failure.
int32_t mergeFindings(const std::vector<ShardView> &shards, Findings &out, std::string &why);

// The record step of the merge for several shards, fed as set-up reads
// them: every record of lists 0 and 1 (each once) of every shard, in
// manifest order and file order within a shard, the very sequence
// mergeFindings reads back.  mergeFed then gives what mergeFindings gives
// for those shards, bit for bit, without reading a record.
struct MergePass;
class MergeFeed {
 public:
  explicit MergeFeed(int32_t nOut);
  ~MergeFeed();
  MergeFeed(const MergeFeed &) = delete;
  MergeFeed &operator=(const MergeFeed &) = delete;
  // One record's nOut outputs.  Never throws: memory running out is kept
  // and reported by mergeFed.
  void record(const float *outputs);

 private:
  friend int32_t mergeFed(const std::vector<ShardView> &, MergeFeed &, Findings &, std::string &);
  MergePass *pass_ = nullptr;
  bool failed_ = false;
};

// mergeFindings over shards whose records feed was given (all of them, as
// MergeFeed says); a feed made for another nOut gives -1.
int32_t mergeFed(const std::vector<ShardView> &shards, MergeFeed &feed, Findings &out, std::string &why);

// The merged class of an output vector (nOut floats), matched as set-up's
// class lookup matches (first row within the tolerance), or -1 (no match, or
// not a classification set).
int32_t mergedClassOf(const Findings &f, const float *outputs);

}  // namespace dtio_set

#endif
