// qorv_dtio.open and the Dataset object: header, records by position,
// set-up, and the zero-copy views of the set-up block.
#include "dataset.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "arrays.h"
#include "file_open.h"
#include "gather.h"
#include "header.h"

namespace qorv_py {

namespace {

// The Record namedtuple, made at import and never released (a py::object
// here would be released after the interpreter is gone).
PyObject *g_recordType = nullptr;

}  // namespace

[[noreturn]] void raiseClosed(const std::string &message) {
  py::object e = py::module_::import("qorv_dtio._errors").attr("ClosedError")(message);
  PyErr_SetObject(e.get_type().ptr(), e.ptr());
  throw py::error_already_set();
}

InputType toInputType(py::handle dtype) {
  const std::string name = py::str(py::module_::import("numpy").attr("dtype")(dtype).attr("name"));
  if (name == "float32") return InputType::Float32;
  if (name == "int32") return InputType::Int32;
  if (name == "uint32") return InputType::UInt32;
  throw py::value_error("input_dtype must be float32, int32 or uint32, not " + name);
}

const char *dtypeName(InputType t) {
  switch (t) {
    case InputType::Int32: return "int32";
    case InputType::UInt32: return "uint32";
    default: return "float32";
  }
}

// (bytes for the library, text for messages) of a str, bytes or PathLike path.
std::pair<std::string, std::string> pathOf(py::handle path) {
  py::tuple both = py::module_::import("qorv_dtio._paths").attr("fs_path")(path);
  return {both[0].cast<std::string>(), both[1].cast<std::string>()};
}

// The selection mask of inputs (indices or a boolean mask), and its count.
std::vector<uint32_t> toSelection(py::handle inputs, int32_t nIn, int *count) {
  py::array a = py::module_::import("numpy").attr("asarray")(inputs);
  const char kind = a.dtype().kind();
  if (a.ndim() != 1) throw py::value_error("inputs must be a 1-D sequence of input indices or a boolean mask");
  const py::ssize_t n = a.shape(0);
  std::vector<uint32_t> mask(static_cast<size_t>(nIn > 0 ? ((nIn - 1) >> 5) + 1 : 1), 0u);
  *count = 0;
  if (kind == 'b') {
    if (n != nIn)
      throw py::value_error("a boolean inputs mask must have one entry per input (" + std::to_string(nIn) +
                            "), not " + std::to_string(n));
    auto m = a.cast<py::array_t<bool>>().unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i)
      if (m(i)) {
        mask[static_cast<size_t>(i >> 5)] |= 1u << (i & 31);
        ++*count;
      }
  } else if (kind == 'i' || kind == 'u' || n == 0) {
    auto idx = py::array_t<int64_t>(a.attr("astype")("int64")).unchecked<1>();
    for (py::ssize_t i = 0; i < n; ++i) {
      const int64_t v = idx(i);
      if (v < 0 || v >= nIn)
        throw py::value_error("input index " + std::to_string(v) + " is outside 0.." + std::to_string(nIn - 1));
      uint32_t &word = mask[static_cast<size_t>(v >> 5)];
      const uint32_t bit = 1u << (v & 31);
      if (word & bit) throw py::value_error("input index " + std::to_string(v) + " is given twice");
      word |= bit;
      ++*count;
    }
  } else {
    throw py::type_error("inputs must be input indices (integers) or a boolean mask, not dtype " +
                         std::string(py::str(a.dtype())));
  }
  if (*count == 0) throw py::value_error("inputs must select at least one input");
  return mask;
}

Mode toMode(const std::string &mode) {
  if (mode == "memory") return Mode::Memory;
  if (mode == "packed") return Mode::Packed;
  if (mode == "file") return Mode::File;
  throw py::value_error("mode must be \"memory\", \"packed\" or \"file\", not \"" + mode + "\"");
}

const char *modeName(Mode m) {
  switch (m) {
    case Mode::Memory: return "memory";
    case Mode::Packed: return "packed";
    case Mode::File: return "file";
    default: return nullptr;
  }
}

namespace {

// Where the block holds record 0's inputs and outputs (memory modes).
struct BlockLayout {
  const uint32_t *inputs = nullptr;
  const float *outputs = nullptr;
  Py_ssize_t rowBytes = 0;
  Py_ssize_t rows = 0;
};

BlockLayout layoutOf(const Dataset &ds, const char *what) {
  const GenerationPtr &gen = ds.setUpGeneration(what);
  if (!gen->inMemory())
    throw py::value_error(std::string(what) + " needs a set-up in memory (\"memory\" or \"packed\"); "
                          "in file mode the records stay in the file");
  BlockLayout l;
  DIO *dio = gen->dio();
  l.rows = dio->hdr.nRecs;
  l.rowBytes = static_cast<Py_ssize_t>(dio->stride) * 4;
  if (l.rows > 0) {
    void *in = nullptr;
    float *out = nullptr;
    const int32_t rc = eDIODataByID(dio, 0, &in, &out);
    if (rc != DIO_OK) raiseCode(rc, std::string(what) + " of " + ds.path());
    l.inputs = static_cast<const uint32_t *>(in);
    l.outputs = out;
  }
  return l;
}

py::object emptyView(int typenum, Py_ssize_t cols) {
  py::object a = freshArray(typenum, 0, cols);
  makeReadOnly(a);
  return a;
}

py::object inputsView(const Dataset &ds) {
  const BlockLayout l = layoutOf(ds, "inputs");
  const GenerationPtr &gen = ds.generation();
  const int typenum = typeNumber(ds.inputType());
  if (l.rows == 0) return emptyView(typenum, gen->nInputs());
  return blockView(gen, typenum, l.inputs, l.rows, gen->nInputs(), l.rowBytes);
}

py::object outputsView(const Dataset &ds) {
  const BlockLayout l = layoutOf(ds, "outputs");
  const GenerationPtr &gen = ds.generation();
  if (l.rows == 0) return emptyView(kFloat32, gen->nOutputs());
  return blockView(gen, kFloat32, l.outputs, l.rows, gen->nOutputs(), l.rowBytes);
}

py::object flagWordsView(const Dataset &ds) {
  const BlockLayout l = layoutOf(ds, "flag_words");
  const GenerationPtr &gen = ds.generation();
  if (gen->mode() == Mode::Packed)
    throw py::value_error("flag_words: a packed set-up keeps no flag words; use read(i) or ids(list)");
  if (l.rows == 0) return emptyView(kUInt32, -1);
  // Unpacked records start with their flag word, right before the inputs.
  return blockView(gen, kUInt32, l.inputs - 1, l.rows, -1, l.rowBytes);
}

}  // namespace

py::object makeRecord(const uint32_t *words, int32_t nIn, int32_t nOut, InputType inputType) {
  py::object inputs = freshArray(typeNumber(inputType), nIn);
  py::object outputs = freshArray(kFloat32, nOut);
  std::memcpy(arrayData(inputs), words + 1, 4 * static_cast<size_t>(nIn));
  std::memcpy(arrayData(outputs), words + 1 + nIn, 4 * static_cast<size_t>(nOut));
  return py::handle(g_recordType)(py::int_(words[0]), inputs, outputs);
}

namespace {

py::object readRecord(const Dataset &ds, int64_t index) {
  const GenerationPtr gen = ds.generation();
  const DIOHdr &h = ds.header();
  if (index < 0) index += h.nRecs;
  if (index < 0 || index >= h.nRecs)
    throw py::index_error("record index out of range for " + std::to_string(h.nRecs) + " records");
  gen->requireOwnProcess("read");
  const std::string problem = headerProblem(h);
  if (!problem.empty())
    raiseCode(DIO_ERR_READ, "reading record " + std::to_string(index) + " of " + ds.path() + ": " + problem);
  std::vector<uint32_t> buf(static_cast<size_t>(h.recWords));
  int32_t rc;
  {
    Locked held(*gen);
    rc = eDIOReadRec(gen->handle(), buf.data(), static_cast<int32_t>(index));
  }
  if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(index) + " of " + ds.path());
  return makeRecord(buf.data(), h.nIn, h.nOut, ds.inputType());
}

py::object ids(const Dataset &ds, py::handle list) {
  const int k = toList(list);
  const std::vector<int32_t> &f = ds.setUpGeneration("ids")->fileOrder(k);
  py::object a = freshArray(kInt32, static_cast<Py_ssize_t>(f.size()));
  if (!f.empty()) std::memcpy(arrayData(a), f.data(), 4 * f.size());
  return a;
}

py::object epochOrder(const Dataset &ds, py::handle list, py::handle seed, py::handle epoch, bool shuffle) {
  const int k = toList(list);
  const GenerationPtr gen = ds.setUpGeneration("epoch_order");
  const uint64_t s = seed.is_none() ? gen->seed : toSeed(seed, "seed");
  const uint64_t e = toSeed(epoch, "epoch");
  auto order = gen->epochOrder(k, s, e, shuffle);
  py::object a = freshArray(kInt32, static_cast<Py_ssize_t>(order->size()));
  if (!order->empty()) std::memcpy(arrayData(a), order->data(), 4 * order->size());
  return a;
}

py::tuple gather(const Dataset &ds, py::handle ids) {
  const GenerationPtr gen = ds.setUpGeneration("gather");
  gen->requireRecordAccess("gather");
  auto idx = toIds(ids, "gather");
  if (idx.ndim() != 1) throw py::type_error("gather takes a 1-D sequence of record IDs");
  const int64_t n = ds.header().nRecs;
  std::vector<int32_t> rows(static_cast<size_t>(idx.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    int64_t id = idx.data()[i];
    if (id < 0) id += n;
    if (id < 0 || id >= n)
      throw py::index_error("record ID " + std::to_string(idx.data()[i]) + " out of range for " +
                            std::to_string(n) + " records");
    rows[i] = static_cast<int32_t>(id);
  }
  py::object inputs, outputs;
  gatherCopies(gen, typeNumber(ds.inputType()), rows.data(), static_cast<Py_ssize_t>(rows.size()), &inputs,
               &outputs);
  return py::make_tuple(inputs, outputs);
}

std::string reprOf(const Dataset &ds) {
  std::string s = "<qorv_dtio.Dataset " + py::repr(ds.given()).cast<std::string>();
  if (ds.closed()) return s + " closed>";
  s += " records=" + std::to_string(ds.header().nRecs) + " n_in=" + std::to_string(ds.header().nIn) +
       " n_out=" + std::to_string(ds.header().nOut);
  const char *mode = modeName(ds.generation()->mode());
  s += mode ? std::string(" mode=") + mode : std::string(" not set up");
  return s + ">";
}

}  // namespace

namespace {

py::int_ integerOf(py::handle value, const char *name) {
  if (!PyIndex_Check(value.ptr()))
    throw py::type_error(std::string(name) + " must be an integer, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
  py::int_ v = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!v) throw py::error_already_set();
  return v;
}

}  // namespace

int64_t toInt(py::handle value, const char *name, int64_t lo, int64_t hi) {
  py::int_ v = integerOf(value, name);
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (overflow != 0 || x < lo || x > hi)
    throw py::value_error(std::string(name) + " must be in " + std::to_string(lo) + ".." + std::to_string(hi) +
                          ", not " + std::string(py::str(v)));
  return x;
}

uint64_t toSeed(py::handle value, const char *name) {
  py::int_ v = integerOf(value, name);
  const unsigned long long x = PyLong_AsUnsignedLongLong(v.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw py::value_error(std::string(name) + " must be in 0..2**64-1, not " + std::string(py::str(v)));
  }
  return x;
}

py::array_t<int64_t> toIds(py::handle ids, const char *what) {
  py::array a = py::module_::import("numpy").attr("asarray")(ids);
  const char kind = a.dtype().kind();
  if (kind != 'i' && kind != 'u' && a.size() != 0)
    throw py::type_error(std::string(what) + " takes record IDs (integers), not dtype " + std::string(py::str(a.dtype())));
  // Every ID beyond int64 is out of range anyway; clip so the conversion cannot fail.
  py::object source = kind == 'u' ? a.attr("clip")(0, INT64_MAX) : py::object(a);
  // numpy's own copy to C-ordered int64: one that cannot be allocated (a huge
  // broadcast array, whose view takes no memory) raises its MemoryError,
  // which ensure() would have cleared.
  source = py::module_::import("numpy").attr("asarray")(source, py::arg("dtype") = "int64", py::arg("order") = "C");
  auto idx = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(source);
  if (!idx) {
    if (PyErr_Occurred()) throw py::error_already_set();
    throw py::type_error(std::string(what) + ": the record IDs cannot be taken as int64");
  }
  return idx;
}

int toList(py::handle value) { return static_cast<int>(toInt(value, "list", 0, 3)); }

Dataset::Dataset(py::object given, std::string raw, std::string shown, InputType inputType)
    : given_(std::move(given)), raw_(std::move(raw)), path_(std::move(shown)), inputType_(inputType) {
  MH h;
  OpenFailure why;
  {
    py::gil_scoped_release released;
    h = openForReading(raw_, &why);
  }
  if (h == 0) raiseOpenFailure(raw_, path_, why);
  gen_ = std::make_shared<Generation>(h, path_);
  hdr_ = gen_->dio()->hdr;
}

const GenerationPtr &Dataset::generation() const {
  if (gen_ == nullptr) raiseClosed(path_ + ": the dataset is closed");
  return gen_;
}

const GenerationPtr &Dataset::setUpGeneration(const char *what) const {
  const GenerationPtr &gen = generation();
  if (gen->mode() != Mode::None) return gen;
  const GenerationPtr *now = afterSetUps(gen, [this]() -> const GenerationPtr & { return generation(); });
  if (now == nullptr) raiseCode(DIO_ERR_NODATA, std::string(what) + " of " + path_ + ": call setup() first");
  return *now;
}

void Dataset::close() {
  gen_.reset();
  findings_ = py::none();
}

py::object Dataset::setup(const std::string &modeText, py::object inputs, py::object seed, bool shared) {
  generation();
  const Mode mode = toMode(modeText);
  const uint64_t seedValue = toSeed(seed, "seed");
  std::vector<uint32_t> mask;
  int count = 0;
  if (!inputs.is_none()) mask = toSelection(inputs, hdr_.nIn, &count);
  else if (mode == Mode::Packed) throw py::value_error("mode \"packed\" needs inputs (the inputs to keep)");
  // Taken after the conversions, which run Python code that may close this.
  const GenerationPtr &current = generation();
  current->requireOwnProcess("setup");
  // While anything still holds the current set-up (a view, an iterator),
  // the new one goes to a handle of its own; otherwise the handle moves on.
  MH h;
  if (current.use_count() == 1) {
    h = current->releaseHandle();
  } else {
    py::gil_scoped_release released;
    h = mhDIOOpen(raw_.c_str());
  }
  if (h == 0) raiseCode(DIO_ERR_OPEN, "opening " + path_ + " again for a new set-up");
  findings_ = py::none();
  // Held here too: set-up runs without the GIL, and another thread may
  // close the dataset or set it up again meanwhile.
  const GenerationPtr fresh = std::make_shared<Generation>(h, path_);
  gen_ = fresh;
  fresh->seed = seedValue;
  const int32_t rc = fresh->setUp(mode, mask.empty() ? nullptr : mask.data(), count, shared);
  if (rc != DIO_OK) raiseReadFailure(rc, "setting up " + path_, raw_, hdr_);
  findings_ = makeFindings(fresh);
  return findings_;
}

void bindDataset(py::module_ &m) {
  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  py::object record = namedtuple("Record", py::make_tuple("flags", "inputs", "outputs"));
  record.attr("__module__") = "qorv_dtio";
  record.attr("__doc__") = "A record read by position: its flag word and copies of its inputs and outputs.";
  m.attr("Record") = record;
  g_recordType = record.release().ptr();

  py::class_<Dataset>(m, "Dataset", "An open dataset file (see qorv_dtio.open).")
      .def_property_readonly("path", &Dataset::given, "the path as given (str or bytes)")
      .def_property_readonly("header", [](const Dataset &ds) { return makeHeader(ds.header()); })
      .def_property_readonly("input_dtype",
                             [](const Dataset &ds) { return py::dtype(dtypeName(ds.inputType())); })
      .def("__len__", [](const Dataset &ds) {
        ds.generation();
        return ds.header().nRecs;
      })
      .def("read", [](const Dataset &ds, py::handle i) {
        return readRecord(ds, toInt(i, "index", INT64_MIN / 2, INT64_MAX / 2));
      }, py::arg("i"), "Record i (negative counts from the end): Record(flags, inputs, outputs), copies.")
      .def("setup", &Dataset::setup, py::arg("mode") = "memory", py::arg("inputs") = py::none(),
           py::arg("seed") = 0, py::kw_only(), py::arg("shared") = false,
           "Set up for a run; returns the Findings.  shared=True (memory and packed mode, Linux): the block is "
           "shareable memory that worker processes started afresh map instead of reading the file.")
      .def_property_readonly("mode", [](const Dataset &ds) -> py::object {
        const char *name = modeName(ds.generation()->mode());
        return name ? py::str(name) : py::object(py::none());
      })
      .def_property_readonly("n_inputs", [](const Dataset &ds) { return ds.setUpGeneration("n_inputs")->nInputs(); })
      .def_property_readonly("inputs", &inputsView, "records x n_inputs, a read-only view of the block")
      .def_property_readonly("outputs", &outputsView, "records x n_out float32, a read-only view of the block")
      .def_property_readonly("flag_words", &flagWordsView, "the records' flag words, a read-only view")
      .def_property_readonly("findings", [](const Dataset &ds) {
        ds.generation();
        return ds.findings();
      })
      .def("gather", &gather, py::arg("ids"),
           "(inputs, outputs) copies of the records ids (negative counts from the end), one gather")
      .def("ids", &ids, py::arg("list") = 0, "list k's record IDs in file order (int32, a copy)")
      .def("epoch_order", &epochOrder, py::arg("list") = 0, py::kw_only(), py::arg("seed") = py::none(),
           py::arg("epoch") = 0, py::arg("shuffle") = true, "The record IDs of list k in the epoch's order.")
      .def("close", &Dataset::close)
      .def_property_readonly("closed", &Dataset::closed)
      .def("__enter__", [](py::object self) {
        self.cast<const Dataset &>().generation();
        return self;
      })
      .def("__exit__", [](Dataset &ds, py::args) { ds.close(); })
      .def("__repr__", &reprOf);

  m.def("open", [](py::handle path, py::handle inputDtype) {
    auto names = pathOf(path);
    return Dataset(py::module_::import("os").attr("fspath")(path), names.first, names.second,
                   toInputType(inputDtype));
  }, py::arg("path"), py::kw_only(), py::arg("input_dtype") = "float32", "Open a dataset file for reading.");

  bindFindings(m);
  bindBatches(m);
}

}  // namespace qorv_py
