// The batch iterator: global batches of the epoch's order, rank r of W
// taking batches r, r + W, ... (padded by wrapping so every rank yields as
// many), worker w of K this rank's batches w, w + K, ...; __next__ runs in
// C++ with one gather per batch.
#include "batch_split.h"

#include <string>

#include "dataset.h"

namespace qorv_py {

BatchPlan::BatchPlan(int64_t records, int64_t batchSize, bool drop, int64_t globalStart, int64_t r,
                     int64_t worldSize)
    : n(records), b(batchSize), g0(globalStart), rank(r), w(worldSize), dropLast(drop) {
  nb = dropLast ? n / b : (n + b - 1) / b;
  if (g0 > nb) g0 = nb;
  const int64_t left = nb - g0;
  perRank = dropLast ? left / w : (left + w - 1) / w;
}

bool BatchPlan::bounds(int64_t j, int64_t *lo, int64_t *hi) const {
  if (j < 0 || j >= perRank) return false;
  int64_t g = g0 + rank + w * j;
  if (g >= nb) g %= nb;  // padding: every rank yields as many batches
  *lo = g * b;
  *hi = *lo + b < n ? *lo + b : n;
  return true;
}

BatchIterator::BatchIterator(std::shared_ptr<BatchSource> source, const Split &s, const ClassMatcher &classes)
    : src_(std::move(source)),
      s_(s),
      plan_(src_->size(), s.batchSize, s.dropLast, s.globalStart, s.rank, s.worldSize),
      classes_(classes) {
  next_ = s_.start + s_.worker;
  src_->check();
}

int64_t BatchIterator::length() const {
  if (next_ >= plan_.perRank) return 0;
  return (plan_.perRank - 1 - next_) / s_.numWorkers + 1;
}

py::dict BatchIterator::state() const {
  py::dict d;
  d["version"] = 2;
  d["list"] = s_.list;
  d["batch_size"] = s_.batchSize;
  d["shuffle"] = s_.shuffle;
  d["seed"] = s_.seed;
  d["epoch"] = s_.epoch;
  d["drop_last"] = s_.dropLast;
  d["rank"] = s_.rank;
  d["world_size"] = s_.worldSize;
  d["records"] = plan_.n;
  d["global_start"] = plan_.g0;
  d["start"] = next_ < plan_.perRank ? next_ : plan_.perRank;
  if (s_.window > 0) {  // only a windowed order says so: states of the full shuffle are as before
    d["order"] = "shards";
    d["window"] = s_.window;
  }
  return d;
}

std::string BatchIterator::repr() const {
  const char *target = s_.target == Split::Class ? "class" : s_.target == Split::Both ? "both" : "outputs";
  std::string r = "<qorv_dtio.BatchIterator list=" + std::to_string(s_.list) + " batch_size=" +
                  std::to_string(s_.batchSize) + (s_.shuffle ? " shuffle" : " in file order") + " seed=" +
                  std::to_string(s_.seed) + " epoch=" + std::to_string(s_.epoch);
  if (s_.dropLast) r += " drop_last";
  if (s_.worldSize > 1) r += " rank=" + std::to_string(s_.rank) + "/" + std::to_string(s_.worldSize);
  if (s_.numWorkers > 1) r += " worker=" + std::to_string(s_.worker) + "/" + std::to_string(s_.numWorkers);
  if (s_.target != Split::Outputs) r += std::string(" target=") + target;
  return r + " next=" + std::to_string(next_ < plan_.perRank ? next_ : plan_.perRank) + " left=" +
         std::to_string(length()) + ">";
}

py::object BatchIterator::next() {
  const int64_t j = next_;
  int64_t lo = 0, hi = 0;
  if (!plan_.bounds(j, &lo, &hi)) return py::object();
  src_->check();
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
  if (s_.target != Split::Outputs) {
    py::object classes = classesOf(classes_, outputs);
    if (s_.target == Split::Class) return py::make_tuple(ids, inputs, classes);
    return py::make_tuple(ids, inputs, outputs, classes);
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
const char *const kStateKeys[] = {"version",    "list",    "batch_size", "shuffle",      "seed",  "epoch",
                                  "drop_last",  "rank",    "world_size", "records",      "start", "global_start",
                                  "order",      "window"};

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
    s.globalStart = a.globalStart.is_none() ? 0 : toInt(a.globalStart, "global_start", 0, kMax);
    s.window = orderWindow(a.order, a.window);
  } else {
    if (!py::isinstance<py::dict>(a.state)) throw py::type_error("batches: state must be a dict from state_dict()");
    py::dict d = py::reinterpret_borrow<py::dict>(a.state);
    onlyStateKeys(d);
    // Version 1 states (no global_start) were written before resumption
    // across world sizes existed: they start at global batch 0.
    const int64_t version = toInt(stateInt(d, "version"), "the state's version", 1, 2);
    s.list = fromState("list", a.list, toList(stateInt(d, "list")));
    s.batchSize = fromState("batch_size", a.batchSize, toInt(stateInt(d, "batch_size"), "batch_size", 1, kMax));
    s.shuffle = fromState("shuffle", a.shuffle, stateBool(d, "shuffle"));
    s.seed = fromState("seed", a.seed, toSeed(stateInt(d, "seed"), "seed"));
    s.epoch = fromState("epoch", a.epoch, toSeed(stateInt(d, "epoch"), "epoch"));
    s.dropLast = fromState("drop_last", a.dropLast, stateBool(d, "drop_last"));
    s.worldSize = fromState("world_size", a.worldSize, toInt(stateInt(d, "world_size"), "world_size", 1, kMax));
    s.rank = fromState("rank", a.rank, toInt(stateInt(d, "rank"), "rank", 0, s.worldSize - 1));
    s.start = fromState("start", a.start, toInt(stateInt(d, "start"), "start", 0, kMax));
    if (version >= 2)
      s.globalStart = fromState("global_start", a.globalStart,
                                toInt(stateInt(d, "global_start"), "global_start", 0, kMax));
    else if (d.contains("global_start"))
      throw py::value_error("batches: a state of version 1 has no \"global_start\"");
    else
      s.globalStart = fromState<int64_t>("global_start", a.globalStart, 0);
    // A windowed order says so (order and window); the full shuffle has neither.
    if (d.contains("order") != d.contains("window"))
      throw py::value_error("batches: a state has both \"order\" and \"window\" or neither");
    const int64_t window = d.contains("order") ? orderWindow(d["order"], stateInt(d, "window")) : 0;
    if (d.contains("order") && window == 0)
      throw py::value_error("batches: a state's \"order\" is \"shards\" when it is given");
    // order= and window= given beside a state must be the state's (window
    // alone stands for order "shards").
    const int64_t asked = a.order.is_none() && a.window.is_none() ? window
                          : a.order.is_none() ? toInt(a.window, "window", 1, INT32_MAX)
                                              : orderWindow(a.order, a.window);
    if (asked != window)
      throw py::value_error("batches: order/window disagree with the state's (" +
                            (window ? "shards, window " + std::to_string(window) : std::string("full")) + ")");
    s.window = window;
    const int64_t records = toInt(stateInt(d, "records"), "records", 0, INT64_MAX);
    const int64_t n = listLength(s.list);
    if (records != n)
      throw py::value_error("batches: the state is for a list of " + std::to_string(records) + " records, list " +
                            std::to_string(s.list) + " has " + std::to_string(n) + " (the dataset changed)");
  }
  const std::string target = py::str(a.target);
  if (!py::isinstance<py::str>(a.target) || (target != "outputs" && target != "class" && target != "both"))
    throw py::value_error("batches: target must be 'outputs', 'class' or 'both', not " +
                          std::string(py::repr(a.target)));
  s.target = target == "class" ? Split::Class : target == "both" ? Split::Both : Split::Outputs;
  s.numWorkers = toInt(a.numWorkers, "num_workers", 1, kMax);
  s.worker = toInt(a.worker, "worker", 0, s.numWorkers - 1);
  return s;
}

int64_t orderWindow(py::handle order, py::handle window) {
  const std::string name = order.is_none() ? std::string("full") : std::string(py::str(order));
  if (!order.is_none() && !py::isinstance<py::str>(order))
    throw py::value_error("order must be 'full' or 'shards', not " + std::string(py::repr(order)));
  if (name == "full") {
    if (!window.is_none())
      throw py::value_error("window= goes with order='shards' (the full shuffle has no windows)");
    return 0;
  }
  if (name != "shards") throw py::value_error("order must be 'full' or 'shards', not " + std::string(py::repr(order)));
  if (window.is_none()) return 1;
  if (PyBool_Check(window.ptr())) throw py::type_error("window must be an int, not bool");
  return toInt(window, "window", 1, INT32_MAX);
}

ClassMatcher classesFor(const Split &s, const py::object &findings) {
  if (s.target == Split::Outputs) return ClassMatcher();
  py::object classes = findings.is_none() ? py::object(py::none()) : findings.attr("classes");
  if (classes.is_none())
    throw py::value_error("batches: target='class' needs outputs that set-up found to be classes");
  return ClassMatcher(classes.attr("patterns"));
}

void bindBatchIterator(py::module_ &m) {
  py::class_<BatchPlan>(m, "BatchPlan", "Which records each local batch of a rank holds (see batches()).")
      .def(py::init([](int64_t n, int64_t b, bool dropLast, int64_t g0, int64_t rank, int64_t w) {
             if (n < 0 || b < 1 || g0 < 0 || w < 1 || rank < 0 || rank >= w)
               throw py::value_error("BatchPlan: records >= 0, batch_size >= 1, global_start >= 0, "
                                     "0 <= rank < world_size");
             return BatchPlan(n, b, dropLast, g0, rank, w);
           }),
           py::arg("records"), py::arg("batch_size"), py::arg("drop_last"), py::arg("global_start"),
           py::arg("rank"), py::arg("world_size"))
      .def_readonly("n_batches", &BatchPlan::nb, "global batches of the epoch")
      .def_readonly("per_rank", &BatchPlan::perRank, "local batches of each rank")
      .def_readonly("global_start", &BatchPlan::g0)
      .def("bounds", [](const BatchPlan &p, int64_t j) -> py::object {
        int64_t lo = 0, hi = 0;
        if (!p.bounds(j, &lo, &hi)) return py::none();
        return py::make_tuple(lo, hi);
      }, py::arg("j"), "(lo, hi): the positions of the epoch's order that local batch j holds, or None");

  py::class_<BatchIterator> it(m, "BatchIterator",
                               "The batches of one epoch (Dataset.batches, DatasetSet.batches), resumable from "
                               "state_dict().");
  it.def("__iter__", [](py::object self) { return self; }, "__iter__(self, /)\n--\n\nself.")
      .def("__next__", [](BatchIterator &b) {
        py::object batch = b.next();
        if (!batch) throw py::stop_iteration();
        return batch;
      }, "__next__(self, /)\n--\n\nThe next batch: (ids, inputs, outputs), or with target= (ids, inputs, "
         "classes) / (ids, inputs, outputs, classes); StopIteration at the end.")
      .def("__len__", &BatchIterator::length,
           "__len__(self, /)\n--\n\nThe batches still to come: the iterator's length when made, less one for "
           "each batch it has yielded (0 once exhausted).")
      .def("state_dict", &BatchIterator::state,
           "state_dict(self, /)\n--\n\nThe iterator's place as a dict of ints and bools (version, list, "
           "batch_size, shuffle, seed, epoch, drop_last, rank, world_size, records, global_start, start: the "
           "next local batch it would yield); batches(state=...) continues from it, in any process.")
      .def("__repr__", &BatchIterator::repr, "__repr__(self, /)\n--\n\nrepr(self).");
  reinterpret_cast<PyTypeObject *>(it.ptr())->tp_iternext = iterNext;
  PyType_Modified(reinterpret_cast<PyTypeObject *>(it.ptr()));
}

}  // namespace qorv_py
