// Batches of an epoch, split over ranks and workers, resumable from a few
// integers.  __next__ runs in C++ with one gather per batch.
#include <pybind11/numpy.h>

#include <cstring>

#include "arrays.h"
#include "dataset.h"
#include "gather.h"

namespace qorv_py {

namespace {

struct Split {
  int list = 0;
  int64_t batchSize = 256;
  bool shuffle = true;
  uint64_t seed = 0, epoch = 0;
  bool dropLast = false;
  int64_t rank = 0, worldSize = 1, worker = 0, numWorkers = 1, start = 0;
};

class BatchIterator {
 public:
  BatchIterator(GenerationPtr gen, InputType inputType, const Split &s)
      : gen_(std::move(gen)), typenum_(typeNumber(inputType)), s_(s) {
    order_ = gen_->epochOrder(s_.list, s_.seed, s_.epoch, s_.shuffle);
    n_ = static_cast<int64_t>(order_->size());
    const int64_t b = s_.batchSize, w = s_.worldSize;
    nb_ = s_.dropLast ? n_ / b : (n_ + b - 1) / b;
    perRank_ = s_.dropLast ? nb_ / w : (nb_ + w - 1) / w;
    next_ = s_.start + s_.worker;
    if (!gen_->inMemory()) gen_->requireOwnProcess("batches in file mode");
  }

  int64_t length() const {
    if (next_ >= perRank_) return 0;
    return (perRank_ - 1 - next_) / s_.numWorkers + 1;
  }

  py::dict state() const {
    py::dict d;
    d["version"] = 1;
    d["list"] = s_.list;
    d["batch_size"] = s_.batchSize;
    d["shuffle"] = s_.shuffle;
    d["seed"] = s_.seed;
    d["epoch"] = s_.epoch;
    d["drop_last"] = s_.dropLast;
    d["rank"] = s_.rank;
    d["world_size"] = s_.worldSize;
    d["records"] = n_;
    d["start"] = next_ < perRank_ ? next_ : perRank_;
    return d;
  }

  // The next batch, or a null object at the end (no StopIteration to make).
  py::object next() {
    const int64_t j = next_;
    if (j >= perRank_) return py::object();
    if (!gen_->inMemory()) gen_->requireOwnProcess("batches in file mode");
    int64_t g = s_.rank + s_.worldSize * j;
    if (g >= nb_) g %= nb_;  // padding: every rank yields as many batches
    const int64_t lo = g * s_.batchSize;
    const int64_t hi = lo + s_.batchSize < n_ ? lo + s_.batchSize : n_;
    const Py_ssize_t count = static_cast<Py_ssize_t>(hi - lo);
    const int32_t *ids = order_->data() + lo;
    py::object idArray = freshArray(kInt32, count);
    std::memcpy(arrayData(idArray), ids, 4 * static_cast<size_t>(count));
    py::object inputs, outputs;
    // Moved on first: another thread may call next() while the gather runs
    // without the GIL.  A failed batch is yielded again by the next call.
    next_ = j + s_.numWorkers;
    try {
      if (!s_.shuffle && gen_->inMemory() && consecutive(ids, count))
        viewBatch(ids[0], count, &inputs, &outputs);
      else
        gatherCopies(gen_, typenum_, ids, count, &inputs, &outputs);
    } catch (...) {
      next_ = j;
      throw;
    }
    PyObject *t = PyTuple_New(3);
    if (t == nullptr) throw py::error_already_set();
    PyTuple_SET_ITEM(t, 0, idArray.release().ptr());
    PyTuple_SET_ITEM(t, 1, inputs.release().ptr());
    PyTuple_SET_ITEM(t, 2, outputs.release().ptr());
    return py::reinterpret_steal<py::object>(t);
  }

 private:
  static bool consecutive(const int32_t *ids, Py_ssize_t count) {
    for (Py_ssize_t i = 1; i < count; ++i)
      if (ids[i] != ids[0] + i) return false;
    return count > 0;
  }

  void viewBatch(int32_t first, Py_ssize_t count, py::object *inputs, py::object *outputs) {
    DIO *dio = gen_->dio();
    void *in = nullptr;
    float *out = nullptr;
    int32_t rc;
    {
      Locked held(*gen_);
      rc = eDIODataByID(dio, first, &in, &out);
    }
    if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(first) + " of " + gen_->path());
    const Py_ssize_t rowBytes = 4 * static_cast<Py_ssize_t>(dio->stride);
    *inputs = blockView(gen_, typenum_, in, count, gen_->nInputs(), rowBytes);
    *outputs = blockView(gen_, kFloat32, out, count, gen_->nOutputs(), rowBytes);
  }

  GenerationPtr gen_;
  int typenum_;
  Split s_;
  std::shared_ptr<const std::vector<int32_t>> order_;
  int64_t n_ = 0, nb_ = 0, perRank_ = 0, next_ = 0;
};

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// A parameter given both by the state and by an argument must agree.
template <typename T>
T fromState(const char *key, py::handle given, T value) {
  if (!given.is_none() && !py::bool_(py::reinterpret_borrow<py::object>(given).equal(py::cast(value))))
    throw py::value_error(std::string("batches: ") + key + "=" + std::string(py::str(given)) +
                          " disagrees with the state's " + std::string(py::str(py::cast(value))));
  return value;
}

py::handle stateItem(const py::dict &state, const char *key) {
  if (!state.contains(key)) throw py::value_error(std::string("batches: the state has no \"") + key + "\"");
  return state[key];
}

BatchIterator makeIterator(const Dataset &ds, py::handle list, py::handle batchSize, py::handle shuffle,
                           py::handle seed, py::handle epoch, py::handle dropLast, py::handle rank,
                           py::handle worldSize, py::handle worker, py::handle numWorkers, py::handle start,
                           py::handle state) {
  const GenerationPtr gen = ds.setUpGeneration("batches");
  const int64_t kMax = INT64_MAX / 4;
  Split s;
  if (state.is_none()) {
    s.list = list.is_none() ? 0 : toList(list);
    s.batchSize = batchSize.is_none() ? 256 : toInt(batchSize, "batch_size", 1, kMax);
    s.shuffle = shuffle.is_none() ? true : truth(shuffle);
    s.seed = seed.is_none() ? gen->seed : toSeed(seed, "seed");
    s.epoch = epoch.is_none() ? 0 : toSeed(epoch, "epoch");
    s.dropLast = dropLast.is_none() ? false : truth(dropLast);
    s.worldSize = worldSize.is_none() ? 1 : toInt(worldSize, "world_size", 1, kMax);
    s.rank = rank.is_none() ? 0 : toInt(rank, "rank", 0, s.worldSize - 1);
    s.start = start.is_none() ? 0 : toInt(start, "start", 0, kMax);
  } else {
    if (!py::isinstance<py::dict>(state)) throw py::type_error("batches: state must be a dict from state_dict()");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    toInt(stateItem(d, "version"), "the state's version", 1, 1);
    s.list = fromState("list", list, toList(stateItem(d, "list")));
    s.batchSize = fromState("batch_size", batchSize, toInt(stateItem(d, "batch_size"), "batch_size", 1, kMax));
    s.shuffle = fromState("shuffle", shuffle, truth(stateItem(d, "shuffle")));
    s.seed = fromState("seed", seed, toSeed(stateItem(d, "seed"), "seed"));
    s.epoch = fromState("epoch", epoch, toSeed(stateItem(d, "epoch"), "epoch"));
    s.dropLast = fromState("drop_last", dropLast, truth(stateItem(d, "drop_last")));
    s.worldSize = fromState("world_size", worldSize, toInt(stateItem(d, "world_size"), "world_size", 1, kMax));
    s.rank = fromState("rank", rank, toInt(stateItem(d, "rank"), "rank", 0, s.worldSize - 1));
    s.start = fromState("start", start, toInt(stateItem(d, "start"), "start", 0, kMax));
    const int64_t records = toInt(stateItem(d, "records"), "records", 0, kMax);
    const int64_t n = static_cast<int64_t>(gen->fileOrder(s.list).size());
    if (records != n)
      throw py::value_error("batches: the state is for a list of " + std::to_string(records) + " records, list " +
                            std::to_string(s.list) + " has " + std::to_string(n) + " (the dataset changed)");
  }
  s.numWorkers = toInt(numWorkers, "num_workers", 1, kMax);
  s.worker = toInt(worker, "worker", 0, s.numWorkers - 1);
  return BatchIterator(gen, ds.inputType(), s);
}

// The iterator slot itself: a for loop (and next()) then calls straight into
// the iterator, without pybind11's general dispatch, which costs more than a
// one-record batch.
PyObject *iterNext(PyObject *self) {
  try {
    return py::handle(self).cast<BatchIterator &>().next().release().ptr();
  } catch (py::error_already_set &e) {
    e.restore();
  } catch (const py::builtin_exception &e) {
    e.set_error();
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

}  // namespace

void bindBatches(py::module_ &m) {
  py::class_<BatchIterator> it(m, "BatchIterator", "Batches (ids, inputs, outputs) of one epoch.");
  it.def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](BatchIterator &b) {
        py::object batch = b.next();
        if (!batch) throw py::stop_iteration();
        return batch;
      })
      .def("__len__", &BatchIterator::length)
      .def("state_dict", &BatchIterator::state,
           "The iterator's place as a dict of ints and bools; batches(state=...) continues from it.");
  reinterpret_cast<PyTypeObject *>(it.ptr())->tp_iternext = iterNext;
  PyType_Modified(reinterpret_cast<PyTypeObject *>(it.ptr()));

  py::class_<Dataset> ds = py::reinterpret_borrow<py::class_<Dataset>>(m.attr("Dataset"));
  ds.def("batches", &makeIterator, py::arg("list") = py::none(), py::arg("batch_size") = py::none(),
         py::arg("shuffle") = py::none(), py::arg("seed") = py::none(), py::arg("epoch") = py::none(),
         py::arg("drop_last") = py::none(), py::kw_only(), py::arg("rank") = py::none(),
         py::arg("world_size") = py::none(), py::arg("worker") = 0, py::arg("num_workers") = 1,
         py::arg("start") = py::none(), py::arg("state") = py::none(),
         "Batches of list k in the epoch's order (defaults: list 0, batch_size 256, shuffle, the set-up's "
         "seed, epoch 0, no drop_last, rank 0 of world_size 1, worker 0 of 1, from local batch 0).");
}

}  // namespace qorv_py
