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
#include "readable.h"

namespace qorv_py {

namespace {

// The Record namedtuple, made at import and never released (a py::object
// here would be released after the interpreter is gone).
PyObject *g_recordType = nullptr;

// Where the block holds record 0's inputs and outputs (memory modes).
struct BlockLayout {
  // Both pointers stay null when there are no records, so the views test rows before they use
  // them.
  const uint32_t *inputs = nullptr;
  const float *outputs = nullptr;
  Py_ssize_t rowBytes = 0;
  Py_ssize_t rows = 0;
};

// The common first step of the three views. It raises for a closed dataset, one not set up and one
// in file mode, so its callers can use generation() afterwards without repeating those checks.
BlockLayout layoutOf(const Dataset &ds, const char *what) {
  const GenerationPtr &gen = ds.setUpGeneration(what);
  if (!gen->inMemory())
    throw py::value_error(std::string(what) + " needs a set-up in memory (\"memory\" or \"packed\"); "
                          "in file mode the records stay in the file");
  BlockLayout l;
  DIO *dio = gen->dio();
  l.rows = dio->hdr.nRecs;
  // The stride counts 4-byte words, so a stride of 10 means that rows start 40 bytes apart.
  l.rowBytes = static_cast<Py_ssize_t>(dio->stride) * 4;
  if (l.rows > 0) {
    // Asking for record 0 is enough: the views reach each later row by adding rowBytes. With no
    // records there is no record 0 to ask for, hence the test on rows.
    void *in = nullptr;
    float *out = nullptr;
    const int32_t rc = eDIODataByID(dio, 0, &in, &out);
    if (rc != DIO_OK) raiseCode(rc, std::string(what) + " of " + ds.path());
    l.inputs = static_cast<const uint32_t *>(in);
    l.outputs = out;
  }
  return l;
}

// Stands in for a view when there is no record to point at. It is made read-only so that callers
// see the same behaviour whether or not the dataset has records.
py::object emptyView(int typenum, Py_ssize_t cols) {
  py::object a = freshArray(typenum, 0, cols);
  makeReadOnly(a);
  return a;
}

// The column count comes from the generation, not from the header, since a set-up may keep only a
// selection of the inputs. The view is given the generation as its holder, which is what lets
// setup() notice that the block is still in use.
py::object inputsView(const Dataset &ds) {
  const BlockLayout l = layoutOf(ds, "inputs");
  const GenerationPtr &gen = ds.generation();
  const int typenum = typeNumber(ds.inputType());
  if (l.rows == 0) return emptyView(typenum, gen->nInputs());
  return blockView(gen, typenum, l.inputs, l.rows, gen->nInputs(), l.rowBytes);
}

// Outputs are float32 whatever input_dtype was chosen at opening; that choice only affects the
// inputs.
py::object outputsView(const Dataset &ds) {
  const BlockLayout l = layoutOf(ds, "outputs");
  const GenerationPtr &gen = ds.generation();
  if (l.rows == 0) return emptyView(kFloat32, gen->nOutputs());
  return blockView(gen, kFloat32, l.outputs, l.rows, gen->nOutputs(), l.rowBytes);
}

py::object flagWordsView(const Dataset &ds) {
  const BlockLayout l = layoutOf(ds, "flag_words");
  const GenerationPtr &gen = ds.generation();
  // layoutOf lets packed set-ups through because they are in memory too, so they have to be turned
  // away here: the word before their inputs is not a flag word.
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

Dataset::Dataset(py::object given, std::string raw, std::string shown, py::handle dtype)
    : opened_(std::move(given), std::move(raw), std::move(shown), dtype) {
  MH h;
  OpenFailure why;
  {
    py::gil_scoped_release released;
    h = openForReading(opened_.raw, &why);
  }
  if (h == 0) raiseOpenFailure(opened_.raw, opened_.shown, why);
  gen_ = std::make_shared<Generation>(h, opened_.shown);
  hdr_ = gen_->dio()->hdr;
  const std::string namesPath = namesModule().attr("names_path")(py::bytes(opened_.raw)).cast<std::string>();
  opened_.loadNames(hdr_.magic == DIO_HDR_MAGIC ? namesPath : std::string(), hdr_.nIn, hdr_.nOut, hdr_.nRecs);
}

const GenerationPtr &Dataset::generation() const {
  if (gen_ == nullptr) raiseClosed(path() + ": the dataset is closed");
  return gen_;
}

const GenerationPtr &Dataset::setUpGeneration(const char *what) const {
  return setUpOrRaise(generation(), [this]() -> const GenerationPtr & { return generation(); }, what, path());
}

// Drops only this object's share of the generation: views and iterators that hold it keep it
// alive. Closing twice is harmless, since resetting an empty pointer does nothing.
void Dataset::close() {
  gen_.reset();
  findings_ = py::none();
}

py::object Dataset::setup(const std::string &modeText, py::object inputs, py::object seed, bool shared) {
  generation();
  const SetupRequest r = setupRequest(modeText, inputs, seed, hdr_.nIn);
  // Taken after the conversions, which run Python code that may close this.
  const GenerationPtr &current = generation();
  current->requireOwnProcess("setup");
  // While anything still holds the current set-up (a view, an iterator),
  // the new one goes to a handle of its own; otherwise the handle moves on.
  MH h;
  OpenFailure why;
  if (current.use_count() == 1) {
    h = current->releaseHandle();
  } else {
    py::gil_scoped_release released;
    h = openForReading(opened_.raw, &why);
  }
  if (h == 0) raiseOpenFailure(opened_.raw, opened_.shown + " again for a new set-up", why);
  findings_ = py::none();
  opened_.setupArgs = py::none();
  // Held here too: set-up runs without the GIL, and another thread may
  // close the dataset or set it up again meanwhile.
  const GenerationPtr fresh = std::make_shared<Generation>(h, opened_.shown);
  gen_ = fresh;
  fresh->seed = r.seed;
  const int32_t rc = fresh->setUp(r.mode, r.mask.empty() ? nullptr : r.mask.data(), r.count, shared);
  if (rc != DIO_OK) raiseReadFailure(rc, "setting up " + path(), raw(), hdr_);
  findings_ = makeFindings(fresh);
  opened_.setupArgs = setupArgsOf(*fresh, r.seed, shared);
  return findings_;
}

py::object Dataset::readRecord(int64_t index) const {
  const GenerationPtr gen = generation();
  const DIOHdr &h = hdr_;
  index = checkedId(index, h.nRecs);
  gen->requireOwnProcess("read");
  const std::string problem = headerProblem(h);
  if (!problem.empty())
    raiseCode(DIO_ERR_READ, "reading record " + std::to_string(index) + " of " + path() + ": " + problem);
  std::vector<uint32_t> buf(static_cast<size_t>(h.recWords));
  int32_t rc;
  {
    Locked held(*gen);
    rc = eDIOReadRec(gen->handle(), buf.data(), static_cast<int32_t>(index));
  }
  if (rc != DIO_OK) raiseReadFailure(rc, "reading record " + std::to_string(index) + " of " + path(), raw(), h);
  return makeRecord(buf.data(), h.nIn, h.nOut, inputType());
}

std::shared_ptr<const std::vector<int32_t>> epochOrderOf(const GenerationPtr &gen, int k, uint64_t seed,
                                                         uint64_t epoch, bool shuffle, int64_t window) {
  if (window > 0)
    throw py::value_error("epoch_order: order='shards' orders the shards of a set; a dataset file is one file");
  return gen->epochOrder(k, seed, epoch, shuffle);
}

py::tuple Dataset::reduce() const { return reduceOpened("file", opened_, closed(), false); }

void bindDataset(py::module_ &m) {
  g_recordType = namedTupleType(m, "Record", {"flags", "inputs", "outputs"},
                                "A record read by position: its flag word and copies of its inputs and outputs.");

  py::class_<Dataset> cls(m, "Dataset",
                          "An open dataset file: its header and records, set-up and what it found, views of the "
                          "set-up block, epoch orders and batches.  qorv_dtio.open(path) makes one.");
  cls.def(py::init([](py::object path, py::object dtype) {
            auto names = pathOf(path);
            return Dataset(py::module_::import("os").attr("fspath")(path), names.first, names.second, dtype);
          }),
          py::arg("path"), py::kw_only(), py::arg("input_dtype") = py::none(),
          "__init__(self, /, path, *, input_dtype=None)\n--\n\nOpen the dataset file at path for reading (as "
          "qorv_dtio.open does for a file).  input_dtype (float32, int32 or uint32) is how input words are "
          "shown; None takes the type the names file records, else float32.");
  defReadable(cls, "Dataset", "int32");
  cls.def_property_readonly("header", [](const Dataset &ds) { return makeHeader(ds.header()); },
                            "The Header read at open (a copy).")
      .def("setup", &Dataset::setup, py::arg("mode") = "memory", py::arg("inputs") = py::none(),
           py::arg("seed") = 0, py::kw_only(), py::arg("shared") = false,
           "setup(self, /, mode='memory', inputs=None, seed=0, *, shared=False)\n--\n\n"
           "Set the dataset up for a run and return its Findings.  mode \"memory\" loads every record into one "
           "block, \"file\" reads each record from the file when asked for, \"packed\" is memory mode holding "
           "only the inputs chosen; inputs: input indices or a boolean mask (in memory mode a choice packs); "
           "seed: the default seed of epoch orders and batches.  shared=True (memory and packed mode, Linux): "
           "the block is shareable memory that worker processes started afresh map instead of reading the "
           "file.  A failed set-up leaves the dataset not set up.")
      .def_property_readonly("inputs", &inputsView,
                             "records x n_inputs of input_dtype: a read-only view of the set-up block "
                             "(memory and packed mode); row i is record i.")
      .def_property_readonly("outputs", &outputsView,
                             "records x n_out float32: a read-only view of the set-up block.")
      .def_property_readonly("flag_words", &flagWordsView,
                             "The records' flag words (uint32): a read-only view (not in packed mode).");

  m.def("_reopen_file", [](py::object given, py::bytes absolute, py::object dtype) {
    const std::string raw = absolute;
    return Dataset(given, raw, pathOf(absolute).second, dtype);
  }, py::arg("given"), py::arg("absolute"), py::arg("input_dtype"),
        "_reopen_file(given, absolute, input_dtype)\n--\n\nA Dataset of a pickle (qorv_dtio._sets.reopen).");

  bindFindings(m);
  bindBatches(m);
}

}  // namespace qorv_py
