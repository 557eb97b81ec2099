// Batches of a set's epoch for the shared iterator (batch_split.h): global
// IDs (int64), copies gathered across shards, views where a batch is
// consecutive within one shard held in memory.
#include <pybind11/numpy.h>

#include <cstring>

#include "arrays.h"
#include "batch_split.h"
#include "dataset.h"
#include "set_dataset.h"

namespace qorv_py {

namespace {

class SetBatches : public BatchSource {
 public:
  SetBatches(SetGenerationPtr gen, std::shared_ptr<const std::vector<ShardInfo>> shards, InputType inputType, const Split &s)
      : gen_(std::move(gen)), shards_(std::move(shards)), typenum_(typeNumber(inputType)), shuffle_(s.shuffle) {
    order_ = gen_->epochOrder(s.list, s.seed, s.epoch, s.shuffle, s.window);
  }

  int64_t size() const override { return static_cast<int64_t>(order_->size()); }

  void check() const override { gen_->requireRecordAccess("batches"); }

  void batch(int64_t lo, int64_t hi, py::object *idArray, py::object *inputs, py::object *outputs) override {
    const Py_ssize_t count = static_cast<Py_ssize_t>(hi - lo);
    const int64_t *ids = order_->data() + lo;
    *idArray = freshArray(py::detail::npy_api::NPY_LONGLONG_, count);
    std::memcpy(arrayData(*idArray), ids, 8 * static_cast<size_t>(count));
    int k = 0;
    if (!shuffle_ && viewable(ids, count, &k))
      shardRangeViews(gen_, k, typenum_, ids[0], count, inputs, outputs);
    else
      gatherCopies(gen_, typenum_, ids, count, inputs, outputs);
  }

 private:
  // Consecutive IDs within one shard that set-up holds in memory.
  bool viewable(const int64_t *ids, Py_ssize_t count, int *shard) const {
    // An empty batch has no ids[0] to look up, so it takes the copying path.
    if (count == 0) return false;
    for (Py_ssize_t i = 1; i < count; ++i)
      if (ids[i] != ids[0] + i) return false;
    const size_t k = shardOfId(*shards_, ids[0]);
    const ShardInfo &s = (*shards_)[k];
    *shard = static_cast<int>(k);
    // The batch must end inside the shard: with firstId 100 and 50 records, 10 records from ID 140
    // end at 150 and fit, 11 do not.
    return gen_->hasBlock(static_cast<int>(k)) && ids[0] + count <= s.firstId + s.records;
  }

  SetGenerationPtr gen_;
  std::shared_ptr<const std::vector<ShardInfo>> shards_;
  int typenum_;
  bool shuffle_;
  std::shared_ptr<const std::vector<int64_t>> order_;
};

BatchIterator makeIterator(const DatasetSet &ds, const BatchArgs &args) {
  const SetGenerationPtr gen = ds.setUpGeneration("batches");
  const Split s = splitFrom(args, gen->seed, [&gen](int k) { return lDIOSetNumRecs(gen->set(), k); });
  return BatchIterator(std::make_shared<SetBatches>(gen, ds.sharedShards(), ds.inputType(), s), s,
                       classesFor(s, ds.findings()));
}

}  // namespace

void bindSetBatches(py::class_<DatasetSet> &cls) { defBatches<const DatasetSet>(cls, &makeIterator, "int64"); }

}  // namespace qorv_py
