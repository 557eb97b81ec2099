// The batch iterator: global batches of the epoch's order, rank r of W
// taking batches r, r + W, ... (padded by wrapping so every rank yields as
// many), worker w of K this rank's batches w, w + K, ...; __next__ runs in
// C++ with one gather per batch.
#include "batch_split.h"

#include <string>

#include "dataset.h"

namespace qorv_py {

BatchIterator::BatchIterator(std::shared_ptr<BatchSource> source, const Split &s) : src_(std::move(source)), s_(s) {
  n_ = src_->size();
  const int64_t b = s_.batchSize, w = s_.worldSize;
  nb_ = s_.dropLast ? n_ / b : (n_ + b - 1) / b;
  perRank_ = s_.dropLast ? nb_ / w : (nb_ + w - 1) / w;
  next_ = s_.start + s_.worker;
  src_->check();
}

int64_t BatchIterator::length() const {
  if (next_ >= perRank_) return 0;
  return (perRank_ - 1 - next_) / s_.numWorkers + 1;
}

py::dict BatchIterator::state() const {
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

py::object BatchIterator::next() {
  const int64_t j = next_;
  if (j >= perRank_) return py::object();
  src_->check();
  int64_t g = s_.rank + s_.worldSize * j;
  if (g >= nb_) g %= nb_;  // padding: every rank yields as many batches
  const int64_t lo = g * s_.batchSize;
  const int64_t hi = lo + s_.batchSize < n_ ? lo + s_.batchSize : n_;
  py::object ids, inputs, outputs;
  // Moved on first: another thread may call next() while the gather runs
  // without the GIL.  A failed batch is yielded again by the next call.
  next_ = j + s_.numWorkers;
  try {
    src_->batch(lo, hi, &ids, &inputs, &outputs);
  } catch (...) {
    next_ = j;
    throw;
  }
  PyObject *t = PyTuple_New(3);
  if (t == nullptr) throw py::error_already_set();
  PyTuple_SET_ITEM(t, 0, ids.release().ptr());
  PyTuple_SET_ITEM(t, 1, inputs.release().ptr());
  PyTuple_SET_ITEM(t, 2, outputs.release().ptr());
  return py::reinterpret_steal<py::object>(t);
}

namespace {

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

// The keys state_dict() writes: a state is exactly these.
const char *const kStateKeys[] = {"version", "list",       "batch_size", "shuffle", "seed",  "epoch",
                                  "drop_last", "rank",     "world_size", "records", "start"};

py::handle stateItem(const py::dict &state, const char *key) {
  if (!state.contains(key)) throw py::value_error(std::string("batches: the state has no \"") + key + "\"");
  return state[key];
}

std::string typeName(py::handle v) { return std::string(py::str(py::type::of(v).attr("__name__"))); }

// A count of the state: an integer (a bool is not one: True would pass for 1).
py::handle stateInt(const py::dict &state, const char *key) {
  py::handle v = stateItem(state, key);
  if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr()))
    throw py::value_error(std::string("batches: the state's \"") + key + "\" must be an integer, not " + typeName(v));
  return v;
}

// A switch of the state: True or False (None or 0 would pass for False).
bool stateBool(const py::dict &state, const char *key) {
  py::handle v = stateItem(state, key);
  const bool isBool = PyBool_Check(v.ptr()) || typeName(v) == "bool_";  // numpy's as well
  if (!isBool)
    throw py::value_error(std::string("batches: the state's \"") + key + "\" must be True or False, not " +
                          typeName(v));
  return truth(v);
}

void onlyStateKeys(const py::dict &state) {
  for (auto item : state) {
    bool known = false;
    if (PyUnicode_Check(item.first.ptr()))
      for (const char *k : kStateKeys) known = known || std::string(py::str(item.first)) == k;
    if (!known)
      throw py::value_error("batches: the state has an unknown key " + std::string(py::repr(item.first)) +
                            " (not a state from state_dict())");
  }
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

Split splitFrom(const BatchArgs &a, uint64_t defaultSeed, const std::function<int64_t(int)> &listLength) {
  const int64_t kMax = INT64_MAX / 4;
  Split s;
  if (a.state.is_none()) {
    s.list = a.list.is_none() ? 0 : toList(a.list);
    s.batchSize = a.batchSize.is_none() ? 256 : toInt(a.batchSize, "batch_size", 1, kMax);
    s.shuffle = a.shuffle.is_none() ? true : truth(a.shuffle);
    s.seed = a.seed.is_none() ? defaultSeed : toSeed(a.seed, "seed");
    s.epoch = a.epoch.is_none() ? 0 : toSeed(a.epoch, "epoch");
    s.dropLast = a.dropLast.is_none() ? false : truth(a.dropLast);
    s.worldSize = a.worldSize.is_none() ? 1 : toInt(a.worldSize, "world_size", 1, kMax);
    s.rank = a.rank.is_none() ? 0 : toInt(a.rank, "rank", 0, s.worldSize - 1);
    s.start = a.start.is_none() ? 0 : toInt(a.start, "start", 0, kMax);
  } else {
    if (!py::isinstance<py::dict>(a.state)) throw py::type_error("batches: state must be a dict from state_dict()");
    py::dict d = py::reinterpret_borrow<py::dict>(a.state);
    onlyStateKeys(d);
    toInt(stateInt(d, "version"), "the state's version", 1, 1);
    s.list = fromState("list", a.list, toList(stateInt(d, "list")));
    s.batchSize = fromState("batch_size", a.batchSize, toInt(stateInt(d, "batch_size"), "batch_size", 1, kMax));
    s.shuffle = fromState("shuffle", a.shuffle, stateBool(d, "shuffle"));
    s.seed = fromState("seed", a.seed, toSeed(stateInt(d, "seed"), "seed"));
    s.epoch = fromState("epoch", a.epoch, toSeed(stateInt(d, "epoch"), "epoch"));
    s.dropLast = fromState("drop_last", a.dropLast, stateBool(d, "drop_last"));
    s.worldSize = fromState("world_size", a.worldSize, toInt(stateInt(d, "world_size"), "world_size", 1, kMax));
    s.rank = fromState("rank", a.rank, toInt(stateInt(d, "rank"), "rank", 0, s.worldSize - 1));
    s.start = fromState("start", a.start, toInt(stateInt(d, "start"), "start", 0, kMax));
    const int64_t records = toInt(stateInt(d, "records"), "records", 0, INT64_MAX);
    const int64_t n = listLength(s.list);
    if (records != n)
      throw py::value_error("batches: the state is for a list of " + std::to_string(records) + " records, list " +
                            std::to_string(s.list) + " has " + std::to_string(n) + " (the dataset changed)");
  }
  s.numWorkers = toInt(a.numWorkers, "num_workers", 1, kMax);
  s.worker = toInt(a.worker, "worker", 0, s.numWorkers - 1);
  return s;
}

void bindBatchIterator(py::module_ &m) {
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
}

}  // namespace qorv_py
