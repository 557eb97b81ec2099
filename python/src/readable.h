// What a dataset file (Dataset, dataset.cpp) and a set (DatasetSet,
// set_dataset.cpp) share as Python objects: what they keep from their open
// (paths, input type, names, the set-up's arguments for pickling), the
// set-up request, and the attributes and methods that are the same on both,
// bound once by defReadable.
#ifndef QORV_DTIO_PYTHON_READABLE_H
#define QORV_DTIO_PYTHON_READABLE_H

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "arrays.h"
#include "batch_split.h"
#include "common.h"
#include "convert.h"
#include "generation.h"

namespace qorv_py {

// A path as the caller gave it and as the library opens it, with what the
// names file beside it says.
struct OpenedPath {
  // given: os.fspath of the path as given; raw: its bytes; shown: as text
  // for messages; absolute: the bytes of its absolute form at the open,
  // which a pickle reopens in another process.
  // dtype: input_dtype as given (None: the names file's), checked here,
  // before anything is opened.
  OpenedPath(py::object given, std::string raw, std::string shown, py::handle dtype);
  py::object given;
  std::string raw, shown, absolute;
  InputType inputType = InputType::Float32;
  py::object names = py::none();  // a qorv_dtio._names.Names, or None
  // The keyword arguments of the last set-up that succeeded (None: none),
  // so that a pickle sets the object up again the same way.
  py::object setupArgs = py::none();

  bool typeGiven = false;  // input_dtype was given: the names file's type is not used

  // names from the names file at namesPath (a dataset of this shape; "":
  // none), and the input type: the one given, else the names file's, else
  // float32.
  void loadNames(const std::string &namesPath, int64_t nIn, int64_t nOut, int64_t records);
};

// A set-up's common arguments from Python, checked before anything changes:
// ValueError for a bad mode or selection, "packed" without inputs.
struct SetupRequest {
  Mode mode = Mode::Memory;
  uint64_t seed = 0;
  std::vector<uint32_t> mask;  // empty: every input
  int count = 0;               // inputs selected
};
SetupRequest setupRequest(const std::string &mode, py::handle inputs, py::handle seed, int32_t nIn);

// The keyword arguments that set an object up again as gen is set up
// (mode, inputs, seed, shared); the set adds its own.
template <typename Gen>
py::dict setupArgsOf(const Gen &gen, uint64_t seed, bool shared) {
  py::dict d;
  d["mode"] = modeName(gen.mode());
  py::object inputs = py::none();
  if (!gen.selected().empty()) {
    py::list selected;
    for (int32_t i : gen.selected()) selected.append(i);
    inputs = selected;
  }
  d["inputs"] = inputs;
  d["seed"] = py::int_(seed);
  d["shared"] = py::bool_(shared);
  return d;
}

// The generation of an object that is set up: gen, or, while a set-up runs
// in another thread, what that set-up leaves; NotSetUpError without one.
template <typename Ptr, typename Current>
const Ptr &setUpOrRaise(const Ptr &gen, Current current, const char *what, const std::string &path) {
  if (gen->mode() != Mode::None) return gen;
  const Ptr *now = afterSetUps(gen, current);
  if (now == nullptr) raiseCode(DIO_ERR_NODATA, std::string(what) + " of " + path + ": call setup() first");
  return *now;
}

// A fresh 1-D array of n record IDs (int32 or int64).
template <typename T>
py::object idArray(const T *data, size_t n) {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "IDs are 32 or 64 bits");
  py::object a = freshArray(sizeof(T) == 4 ? kInt32 : py::detail::npy_api::NPY_LONGLONG_, static_cast<Py_ssize_t>(n));
  if (n > 0) std::memcpy(arrayData(a), data, sizeof(T) * n);
  return a;
}

// A record ID given by the caller, negative counting from the end; IndexError outside.
int64_t checkedId(int64_t id, int64_t n);

// The qorv_dtio.Names helpers (_names.py).
py::object namesModule();

// The names of the inputs or outputs ("inputs", "outputs") of an open
// object, or None where it has none.
template <typename T>
py::object slotNames(const T &o, const char *which) {
  o.generation();
  const py::object &n = o.opened().names;
  return n.is_none() ? py::object(py::none()) : namesModule().attr("given_or_none")(n.attr(which));
}

// Binds what Dataset and DatasetSet share.  T provides Row (its record
// IDs' type), opened(), inputType(), nIn(), nOut(), records(),
// generation(), setUpGeneration(what), findings(), close(), closed(),
// readRecord(id), reduce() and reprExtra(); epochOrderOf(generation, list,
// seed, epoch, shuffle, window) and gatherCopies(generation, ...) give its
// epoch orders and copies of records; kind is "Dataset" or "DatasetSet",
// idType "int32" or "int64".
template <typename T>
void defReadable(py::class_<T> &cls, const char *kind, const char *idType) {
  const std::string ids = idType;
  cls.def_property_readonly("path", [](const T &o) { return o.opened().given; },
                            "The path as given (os.fspath of it: str or bytes).")
      .def_property_readonly("input_dtype", [](const T &o) { return py::dtype(dtypeName(o.opened().inputType)); },
                             "The numpy dtype the input words are shown as (float32, int32 or uint32).")
      .def_property_readonly("n_in", [](const T &o) { o.generation(); return o.nIn(); },
                             "The inputs of every record (in the file; n_inputs: those a set-up delivers).")
      .def_property_readonly("n_out", [](const T &o) { o.generation(); return o.nOut(); },
                             "The outputs of every record.")
      .def_property_readonly("input_names", [](const T &o) { return slotNames(o, "inputs"); },
                             "The name of each input from the names file, a tuple (None for an input without "
                             "one), or None without names.")
      .def_property_readonly("output_names", [](const T &o) { return slotNames(o, "outputs"); },
                             "The name of each output slot from the names file (the class labels of a label's "
                             "one-hot outputs), or None without names.")
      .def_property_readonly("class_names", [](const T &o) {
        o.generation();
        return namesModule().attr("class_names")(o.opened().names, o.findings());
      }, "The class labels of a dataset written from class labels: in class-index order (that of "
         "findings.classes, class_of and batches(target='class')) once a set-up found the classes, by "
         "output slot before; None without labels.")
      .def_property_readonly("mode", [](const T &o) -> py::object {
        const char *name = modeName(o.generation()->mode());
        return name ? py::object(py::str(name)) : py::object(py::none());
      }, "\"memory\", \"packed\" or \"file\" after a set-up, None before.")
      .def_property_readonly("n_inputs", [](const T &o) { return o.setUpGeneration("n_inputs")->nInputs(); },
                             "The inputs the set-up delivers (all, or those it selected).")
      .def_property_readonly("findings", [](const T &o) {
        o.generation();
        return o.findings();
      }, "What the last set-up found about the outputs, or None before a set-up.")
      .def("__len__", [](const T &o) {
        o.generation();
        return o.records();
      }, "__len__(self, /)\n--\n\nThe records.")
      .def("read", [](T &o, py::object i) { return o.readRecord(toInt(i, "index", INT64_MIN / 2, INT64_MAX / 2)); },
           py::arg("i"),
           "read(self, /, i)\n--\n\nRecord i by position (negative counts from the end; IndexError outside), "
           "without a set-up: Record(flags, inputs, outputs), its flag word and copies of every input and output.")
      .def("gather", [](const T &o, py::object idsArg) {
        const auto gen = o.setUpGeneration("gather");
        gen->requireRecordAccess("gather");
        auto idx = toIds(idsArg, "gather");
        if (idx.ndim() != 1) throw py::type_error("gather takes a 1-D sequence of record IDs");
        std::vector<typename T::Row> rows(static_cast<size_t>(idx.size()));
        for (size_t i = 0; i < rows.size(); ++i)
          rows[i] = static_cast<typename T::Row>(checkedId(idx.data()[i], o.records()));
        py::object inputs, outputs;
        gatherCopies(gen, typeNumber(o.inputType()), rows.data(), static_cast<Py_ssize_t>(rows.size()), &inputs,
                     &outputs);
        return py::make_tuple(inputs, outputs);
      }, py::arg("ids"),
           "gather(self, /, ids)\n--\n\n(inputs, outputs): fresh copies of the records of the IDs ids (any "
           "integers, negative counting from the end; IndexError outside), in one call.")
      .def("ids", [](const T &o, py::object list) {
        const int k = toList(list);
        const auto &order = o.setUpGeneration("ids")->fileOrder(k);
        return idArray(order.data(), order.size());
      }, py::arg("list") = 0,
           ("ids(self, /, list=0)\n--\n\nThe record IDs of list k (0 to 3; 3 is list 0 then list 1) in file "
            "order, a fresh " + ids + " array.").c_str())
      .def("epoch_order", [](const T &o, py::object list, py::object seed, py::object epoch, bool shuffle,
                             py::object order, py::object window) {
        const int k = toList(list);
        const int64_t w = orderWindow(order, window);
        const auto gen = o.setUpGeneration("epoch_order");
        const uint64_t s = seed.is_none() ? gen->seed : toSeed(seed, "seed");
        const auto ordered = epochOrderOf(gen, k, s, toSeed(epoch, "epoch"), shuffle, w);
        return idArray(ordered->data(), ordered->size());
      }, py::arg("list") = 0, py::kw_only(), py::arg("seed") = py::none(), py::arg("epoch") = 0,
           py::arg("shuffle") = true, py::arg("order") = py::none(), py::arg("window") = py::none(),
           ("epoch_order(self, /, list=0, *, seed=None, epoch=0, shuffle=True, order=None, window=None)\n--\n\n"
            "The record IDs of list k in the order of the epoch (" + ids + "): a function of (seed, epoch) "
            "alone, the same in every process; seed None takes the set-up's seed, shuffle=False gives file "
            "order.  order: 'full' (the default: the whole list shuffled) or, for a set, 'shards': the shards "
            "permuted and the records shuffled within each window of `window` consecutive shards of that "
            "permutation (docs/format.md).").c_str())
      .def("close", [](T &o) { o.close(); }, "close(self, /)\n--\n\nDrop this object's hold on the file(s): "
           "views and iterators made before keep what they read; a second close does nothing.")
      .def_property_readonly("closed", [](const T &o) { return o.closed(); }, "Whether close() was called.")
      .def("__enter__", [](py::object self) {
        self.cast<const T &>().generation();
        return self;
      }, "__enter__(self, /)\n--\n\nself (ClosedError when closed).")
      .def("__exit__", [](T &o, py::args) { o.close(); }, "__exit__(self, /, *exc)\n--\n\nclose().")
      .def("__reduce__", [](const T &o) { return o.reduce(); },
           "__reduce__(self, /)\n--\n\nPickled by path: the receiving process opens it again (by its absolute "
           "path, with the same input_dtype) and sets it up again as this one was set up.")
      .def("__repr__", [kind](const T &o) {
        std::string s = std::string("<qorv_dtio.") + kind + " " + py::repr(o.opened().given).template cast<std::string>();
        if (o.closed()) return s + " closed>";
        s += o.reprExtra() + " records=" + std::to_string(o.records()) + " n_in=" + std::to_string(o.nIn()) +
             " n_out=" + std::to_string(o.nOut());
        const char *mode = modeName(o.generation()->mode());
        return s + (mode ? std::string(" mode=") + mode : std::string(" not set up")) + ">";
      }, "__repr__(self, /)\n--\n\nrepr(self).");
}

// Registers a named tuple type NAME(fields) in module m with doc, owned by
// the module for good (the pointer is never released).
PyObject *namedTupleType(py::module_ &m, const char *name, std::initializer_list<const char *> fields,
                         const char *doc);

// The reduce tuple of a pickled Dataset (kind "file") or DatasetSet ("set").
py::tuple reduceOpened(const char *kind, const OpenedPath &p, bool closed, bool outsideLinks);

}  // namespace qorv_py

#endif
