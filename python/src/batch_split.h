// Batches of an epoch split over ranks and workers, resumable from a few
// integers: the iterator, its arguments and its state, shared by files
// (batches.cpp) and sets (set_batches.cpp), which give the batches' records.
#ifndef QORV_DTIO_PYTHON_BATCH_SPLIT_H
#define QORV_DTIO_PYTHON_BATCH_SPLIT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "class_index.h"
#include "common.h"

namespace qorv_py {

// What batches() was asked for.  globalStart: the epoch's global batches
// before it were consumed by an earlier run of the job (on any number of
// ranks); the ranks share the rest.
struct Split {
  int list = 0;
  int64_t batchSize = 256;
  bool shuffle = true;
  uint64_t seed = 0, epoch = 0;
  bool dropLast = false;
  int64_t rank = 0, worldSize = 1, worker = 0, numWorkers = 1, start = 0, globalStart = 0;
  // What a batch holds after the inputs: the outputs, each record's class
  // index instead (int64), or both.
  enum Target { Outputs, Class, Both } target = Outputs;
  // The epoch's order: the full shuffle (window 0), or order "shards" in
  // windows of `window` shards (a set's eDIOSetEpochOrderInWindows).
  int64_t window = 0;
};

// Which records each local batch of a rank holds.  The epoch's order of n
// records is cut into nb global batches of b (the last one short, or only
// whole ones with dropLast).  From global batch g0 on they are dealt to the
// ranks in turn: local batch j of rank r is global batch g0 + r + w * j,
// and a global batch past the last stands for batch (g mod nb) again
// (padding, so that every rank has as many).  perRank = ceil((nb - g0) / w),
// or floor with dropLast (the remainder is not served).  Worker processes
// use it without an iterator, so it is kept apart from one.
struct BatchPlan {
  BatchPlan(int64_t n, int64_t b, bool dropLast, int64_t g0, int64_t rank, int64_t w);
  // Positions [*lo, *hi) of the order for local batch j; false past perRank.
  bool bounds(int64_t j, int64_t *lo, int64_t *hi) const;
  int64_t n, b, g0, rank, w;
  bool dropLast;
  int64_t nb = 0, perRank = 0;
};

// The records of one epoch's batches: an order of `size()` record IDs, of
// which a batch is the positions [lo, hi).
class BatchSource {
 public:
  virtual ~BatchSource() = default;
  virtual int64_t size() const = 0;
  // Raises when this process may not read the records (before each batch).
  virtual void check() const = 0;
  // The batch [lo, hi): its IDs (a fresh array), inputs and outputs.
  virtual void batch(int64_t lo, int64_t hi, py::object *ids, py::object *inputs, py::object *outputs) = 0;
};

class BatchIterator {
 public:
  // classes: the set-up's class patterns (Classes.patterns) when the split's
  // target asks for class indices.
  BatchIterator(std::shared_ptr<BatchSource> source, const Split &s, const ClassMatcher &classes = ClassMatcher());
  // The local batches still to come.
  int64_t length() const;
  py::dict state() const;
  std::string repr() const;
  // The next batch, or a null object at the end (no StopIteration to make).
  py::object next();

 private:
  std::shared_ptr<BatchSource> src_;
  Split s_;
  BatchPlan plan_;
  ClassMatcher classes_;
  int64_t next_ = 0;
};

// batches()' arguments as given (None where not given).
struct BatchArgs {
  py::object list, batchSize, shuffle, seed, epoch, dropLast, rank, worldSize, worker, numWorkers, start, state,
      globalStart, target, order, window;
};

// order= and window= of epoch_order and batches: 0 for the full shuffle
// ("full"), else the window in shards ("shards"; ValueError otherwise).
int64_t orderWindow(py::handle order, py::handle window);

// The class patterns a split's target needs from a set-up's findings (empty
// for outputs); ValueError when the findings have no classes.
ClassMatcher classesFor(const Split &s, const py::object &findings);

// The split from batches()' arguments or a state_dict(): defaultSeed is the
// set-up's seed, listLength(k) list k's length (a state must match it).
Split splitFrom(const BatchArgs &a, uint64_t defaultSeed, const std::function<int64_t(int)> &listLength);

// Registers BatchIterator (bindBatches calls it).
void bindBatchIterator(py::module_ &m);

// Defines cls.batches(...) with batches()' parameters over
// make(self, BatchArgs) -> BatchIterator.
template <typename Self, typename Class, typename Make>
void defBatches(Class &cls, Make make, const char *idType) {
  cls.def("batches",
          [make](Self &self, py::object list, py::object batchSize, py::object shuffle, py::object seed,
                 py::object epoch, py::object dropLast, py::object rank, py::object worldSize, py::object worker,
                 py::object numWorkers, py::object start, py::object state, py::object globalStart,
                 py::object target, py::object order, py::object window) {
            return make(self, BatchArgs{list, batchSize, shuffle, seed, epoch, dropLast, rank, worldSize, worker,
                                        numWorkers, start, state, globalStart, target, order, window});
          },
          py::arg("list") = py::none(), py::arg("batch_size") = py::none(), py::arg("shuffle") = py::none(),
          py::arg("seed") = py::none(), py::arg("epoch") = py::none(), py::arg("drop_last") = py::none(),
          py::kw_only(), py::arg("rank") = py::none(), py::arg("world_size") = py::none(), py::arg("worker") = 0,
          py::arg("num_workers") = 1, py::arg("start") = py::none(), py::arg("state") = py::none(),
          py::arg("global_start") = py::none(), py::arg("target") = "outputs", py::arg("order") = py::none(),
          py::arg("window") = py::none(),
          (std::string("batches(self, /, list=None, batch_size=None, shuffle=None, seed=None, epoch=None, "
                       "drop_last=None, *, rank=None, world_size=None, worker=0, num_workers=1, start=None, "
                       "state=None, global_start=None, target='outputs', order=None, window=None)\n--\n\n") +
           "A BatchIterator over the batches (ids, inputs, outputs) of list k in the epoch's order (ids " +
           idType +
           ").  Defaults: list 0, batch_size 256, shuffle, the set-up's seed, epoch 0, no drop_last, rank 0 "
           "of world_size 1, worker 0 of num_workers 1, from local batch start 0.  Rank r takes the global "
           "batches r, r + world_size, ... (padded so that every rank has as many, or cut with drop_last), "
           "worker w of the rank's batches w, w + num_workers, ...  state: a state_dict() to continue from "
           "(the other arguments must then agree with it); global_start: the epoch's global batches already "
           "consumed, which the ranks skip; target: 'outputs', 'class' (each record's class index, int64, in "
           "their place) or 'both' (ids, inputs, outputs, classes); order: 'full' (the default) or, for a set, "
           "'shards': the shards permuted and the records shuffled within windows of `window` consecutive "
           "shards of that permutation.")
              .c_str());
}

}  // namespace qorv_py

#endif
