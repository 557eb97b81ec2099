// Batches of a file's epoch: the records of each batch for the shared
// iterator (batch_split.h), as views when a batch is consecutive in memory.
#include <pybind11/numpy.h>

#include <cstring>

#include "arrays.h"
#include "batch_split.h"
#include "dataset.h"
#include "gather.h"

namespace qorv_py {

namespace {

// Takes one epoch order when built, then turns positions [lo, hi) of it into three arrays per
// batch. IDs are always copied; inputs and outputs are views that keep the generation alive when
// the batch is unshuffled, in memory and consecutive, and gathered copies otherwise.
class FileBatches : public BatchSource {
 public:
  FileBatches(GenerationPtr gen, InputType inputType, const Split &s)
      : gen_(std::move(gen)), typenum_(typeNumber(inputType)), shuffle_(s.shuffle) {
    order_ = gen_->epochOrder(s.list, s.seed, s.epoch, s.shuffle);
  }

  int64_t size() const override { return static_cast<int64_t>(order_->size()); }

  void check() const override {
    if (!gen_->inMemory()) gen_->requireOwnProcess("batches in file mode");
  }

  void batch(int64_t lo, int64_t hi, py::object *idArray, py::object *inputs, py::object *outputs) override {
    const Py_ssize_t count = static_cast<Py_ssize_t>(hi - lo);
    const int32_t *ids = order_->data() + lo;
    *idArray = freshArray(kInt32, count);
    std::memcpy(arrayData(*idArray), ids, 4 * static_cast<size_t>(count));
    // A shuffled epoch goes straight to the gather, without scanning its IDs.
    if (!shuffle_ && gen_->inMemory() && consecutive(ids, count))
      viewBatch(ids[0], count, inputs, outputs);
    else
      gatherCopies(gen_, typenum_, ids, count, inputs, outputs);
  }

 private:
  static bool consecutive(const int32_t *ids, Py_ssize_t count) {
    // IDs 7, 8, 9 pass; 7, 9, 8 stop at i = 1, because 9 is not 7 + 1.
    for (Py_ssize_t i = 1; i < count; ++i)
      if (ids[i] != ids[0] + i) return false;
    // An empty batch counts as not consecutive, so ids[0] is not read for it.
    return count > 0;
  }

  void viewBatch(int32_t first, Py_ssize_t count, py::object *inputs, py::object *outputs) {
    DIO *dio = gen_->dio();
    void *in = nullptr;
    float *out = nullptr;
    int32_t rc;
    {
      // Held for the lookup alone: the scope ends before an error is raised or an array is made.
      Locked held(*gen_);
      rc = eDIODataByID(dio, first, &in, &out);
    }
    if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(first) + " of " + gen_->path());
    // The stride counts 4-byte elements: 12 would put rows 48 bytes apart, for inputs and outputs
    // alike.
    const Py_ssize_t rowBytes = 4 * static_cast<Py_ssize_t>(dio->stride);
    *inputs = blockView(gen_, typenum_, in, count, gen_->nInputs(), rowBytes);
    *outputs = blockView(gen_, kFloat32, out, count, gen_->nOutputs(), rowBytes);
  }

  GenerationPtr gen_;
  int typenum_;
  bool shuffle_;
  std::shared_ptr<const std::vector<int32_t>> order_;
};

BatchIterator makeIterator(const Dataset &ds, const BatchArgs &args) {
  const GenerationPtr gen = ds.setUpGeneration("batches");
  const Split s = splitFrom(args, gen->seed, [&gen](int k) { return static_cast<int64_t>(gen->fileOrder(k).size()); });
  if (s.window > 0)
    throw py::value_error("batches: order='shards' orders the shards of a set; a dataset file is one file");
  return BatchIterator(std::make_shared<FileBatches>(gen, ds.inputType(), s), s, classesFor(s, ds.findings()));
}

}  // namespace

void bindBatches(py::module_ &m) {
  bindBatchIterator(m);
  py::class_<Dataset> ds = py::reinterpret_borrow<py::class_<Dataset>>(m.attr("Dataset"));
  defBatches<const Dataset>(ds, &makeIterator, "int32");
}

}  // namespace qorv_py
