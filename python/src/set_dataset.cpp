// qorv_dtio.open_set and the DatasetSet object: the manifest's shape, the
// shards, set-up, close.
#include "set_dataset.h"

#include <memory>
#include <stdexcept>

#include "dataset.h"
#include "readable.h"
#include "host/qorv_mem.h"
#include "pid.h"

namespace qorv_py {

namespace {

PyObject *g_shardType = nullptr;  // the Shard namedtuple, made at import, never released

// Messages of the set library are one line; a longer one is cut.
constexpr int32_t kMessageBytes = 2048;

}  // namespace

// Takes ownership of set and notes the current process, the only one whose destructor will close
// it.
SetGeneration::SetGeneration(DIOSet *set, std::string path, int32_t nIn, int32_t nOut)
    : set_(set), path_(std::move(path)), pid_(currentPid()), nIn_(nIn), nOut_(nOut) {}

SetGeneration::~SetGeneration() {
  // A forked child's copy is the parent's: its shards' handles belong there.
  if (set_ != nullptr && pid_ == currentPid()) eDIOSetClose(set_);
}

// The set passes to the caller; with set_ null the destructor closes nothing and lastError gives
// an empty text.
DIOSet *SetGeneration::releaseSet() {
  DIOSet *s = set_;
  set_ = nullptr;
  return s;
}

void SetGeneration::requireOwnProcess(const char *what) const {
  if (pid_ == currentPid()) return;
  throw std::runtime_error(std::string(what) + ": " + path_ + " was opened in process " + std::to_string(pid_) +
                           "; open the set again in this process");
}

bool SetGeneration::ownProcess() const { return pid_ == currentPid(); }

// One shard served from its file is enough to tie record reads to the opening process, as its
// descriptor belongs there.
void SetGeneration::requireRecordAccess(const char *what) const {
  if (!allInMemory_) requireOwnProcess(what);
}

std::string SetGeneration::lastError() const { return set_ ? vpDIOSetError(set_) : ""; }

// Adds the set library's own message when there is one: "setting up of PATH: REASON", otherwise
// "setting up of PATH".
void raiseSetError(int32_t code, const SetGeneration &gen, const std::string &what) {
  const std::string why = gen.lastError();
  raiseCode(code, why.empty() ? what + " of " + gen.path() : what + " of " + gen.path() + ": " + why);
}

void SetGeneration::setUp(Mode mode, const uint32_t *selection, int nSelected, uint64_t budget, bool verify,
                          bool shared) {
  const int32_t m = mode == Mode::File ? DIOSET_FILE : selection != nullptr ? DIOSET_PACKED : DIOSET_MEMORY;
  int32_t rc;
  {
    Locked held(lock());
    py::gil_scoped_release released;
    const int32_t sharing = shared && m != DIOSET_FILE ? nMemShareBlocks(1) : -1;
    rc = eDIOSetSetUp(set_, m | (verify ? DIOSET_VERIFY : 0), m == DIOSET_PACKED ? selection : nullptr, budget);
    if (sharing >= 0) nMemShareBlocks(sharing);
  }
  if (rc != DIO_OK) raiseSetError(rc, *this, "setting up");
  mode_ = m == DIOSET_FILE ? Mode::File : m == DIOSET_PACKED ? Mode::Packed : Mode::Memory;
  budget_ = m == DIOSET_FILE ? 0 : budget;
  records_ = lDIOSetNumRecs(set_, -1);
  cache_.clear();
  nInputs_ = selection != nullptr && m == DIOSET_PACKED ? nSelected : nIn_;
  selected_.clear();
  if (selection != nullptr && m == DIOSET_PACKED)
    for (int32_t i = 0; i < nIn_; ++i)
      if (selection[i >> 5] & (1u << (i & 31))) selected_.push_back(i);
  findBlocks();
}

// Finds out for each shard whether its records lie at one fixed distance in memory, so that a
// record's address can be computed rather than asked for. A shard that fails a test is left
// unmarked in evenBlocks_, which is no error.
void SetGeneration::findBlocks() {
  Locked held(lock());
  const size_t n = static_cast<size_t>(nDIOSetShards(set_));
  inMemory_.assign(n, false);
  firsts_.assign(n, 0);
  blocks_.assign(n, ShardBlock{});
  evenBlocks_.assign(n, false);
  allInMemory_ = mode_ != Mode::File;
  bool even = true;
  // The smallest distance at which records cannot overlap: 3 inputs and 2 outputs of 4 bytes need
  // 20.
  const Py_ssize_t least = 4 * static_cast<Py_ssize_t>(nInputs_ + nOut_);
  for (size_t k = 0; k < n; ++k) {
    const int32_t shard = static_cast<int32_t>(k);
    int64_t recs = 0;
    eDIOSetShardInfo(set_, shard, nullptr, &firsts_[k], &recs);
    inMemory_[k] = nDIOSetShardInMemory(set_, shard) == 1;
    // A shard without records is never read, wherever it is served from.
    if (recs == 0) {
      // Counted as even so that an empty shard does not turn direct_ off for the whole set.
      evenBlocks_[k] = true;
      continue;
    }
    if (!inMemory_[k]) {
      // even stays as it is here, because allInMemory_ alone already makes direct_ false.
      allInMemory_ = false;
      continue;
    }
    // The distance between records from two neighbours (any distance serves
    // a block of one record); outputs follow at the same distance.
    void *in = nullptr, *in2 = nullptr;
    float *out = nullptr, *out2 = nullptr;
    // The second record is fetched only if there is one; ID firsts_[k] + 1 of a one-record shard
    // would belong to another shard or to none.
    if (eDIOSetDataByID(set_, firsts_[k], &in, &out) != DIO_OK ||
        (recs > 1 && eDIOSetDataByID(set_, firsts_[k] + 1, &in2, &out2) != DIO_OK)) {
      even = false;
      continue;
    }
    ShardBlock &b = blocks_[k];
    b.inputs = static_cast<const char *>(in);
    b.outputs = reinterpret_cast<const char *>(out);
    b.rowBytes = recs > 1 ? static_cast<const char *>(in2) - b.inputs : least;
    // Rejects a negative or overlapping distance, and outputs that advance by another distance
    // than the inputs. Without outputs their pointers are not compared.
    evenBlocks_[k] = b.rowBytes >= least &&
                     (nOut_ == 0 || recs == 1 || reinterpret_cast<const char *>(out2) - b.outputs == b.rowBytes);
    // The last record where the distance puts it, or no arithmetic on this
    // block: it must hold every record at that one distance.
    void *last = nullptr;
    float *lastOut = nullptr;
    // One or two records are settled by the tests above. For 10 records 20 bytes apart, the last
    // must lie 180 bytes after the first, in inputs and outputs alike.
    evenBlocks_[k] = evenBlocks_[k] &&
                     (recs < 3 || (eDIOSetDataByID(set_, firsts_[k] + recs - 1, &last, &lastOut) == DIO_OK &&
                                   static_cast<const char *>(last) == b.inputs + (recs - 1) * b.rowBytes &&
                                   (nOut_ == 0 || reinterpret_cast<const char *>(lastOut) ==
                                                      b.outputs + (recs - 1) * b.rowBytes)));
    even = even && evenBlocks_[k];
  }
  // Set only when every shard that has records is in memory and passed the tests.
  direct_ = allInMemory_ && even;
}

// Throws rather than returning a block whose addresses cannot be computed; the reference points
// into blocks_, which the next findBlocks fills anew.
const ShardBlock &SetGeneration::block(int k) const {
  const size_t i = static_cast<size_t>(k);
  if (!hasBlock(k))
    throw std::runtime_error("shard " + std::to_string(k) + " of " + path_ +
                             " is not held in memory as records at one distance");
  return blocks_[i];
}

// Asks the library each time and keeps nothing; the vector is sized from the list's length before
// the call fills it.
std::vector<int64_t> SetGeneration::fileOrder(int k) {
  std::vector<int64_t> ids(static_cast<size_t>(lDIOSetNumRecs(set_, k)));
  int32_t rc;
  {
    Locked held(lock());
    py::gil_scoped_release released;
    rc = eDIOSetListIds(set_, k, ids.data());
  }
  if (rc != DIO_OK) raiseSetError(rc, *this, "the IDs of list " + std::to_string(k));
  return ids;
}

std::shared_ptr<const std::vector<int64_t>> SetGeneration::epochOrder(int k, uint64_t seedValue, uint64_t epoch,
                                                                      bool shuffle, int64_t window) {
  if (window != cachedWindow_) {  // the cache keeps the orders of one window
    cache_.clear();
    cachedWindow_ = window;
  }
  std::shared_ptr<const std::vector<int64_t>> order = cache_.find(k, seedValue, epoch, shuffle);
  if (order) return order;
  auto drawn = std::make_shared<std::vector<int64_t>>(static_cast<size_t>(lDIOSetNumRecs(set_, k)));
  int32_t rc;
  {
    Locked held(lock());
    py::gil_scoped_release released;
    rc = window > 0 ? eDIOSetEpochOrderInWindows(set_, k, seedValue, epoch, shuffle ? 1 : 0,
                                                 static_cast<int32_t>(window), drawn->data())
                    : eDIOSetEpochOrder(set_, k, seedValue, epoch, shuffle ? 1 : 0, drawn->data());
  }
  if (rc != DIO_OK) raiseSetError(rc, *this, "drawing an epoch order");
  cache_.keep(k, seedValue, epoch, shuffle, drawn);
  return drawn;
}

// Binary search over first IDs in ascending order. With first IDs 0, 5, 5, 9 and ID 5, mid 2 moves
// lo to 2 and mid 3 moves hi to 3, giving shard 2 and skipping the empty shard 1. An ID past the
// end gives the last shard, so the range is the caller's to check.
size_t shardOfId(const std::vector<ShardInfo> &shards, int64_t id) {
  // The last shard whose first ID is <= id (empty shards share their
  // successor's first ID and come before it).
  size_t lo = 0, hi = shards.size();
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (shards[mid].firstId <= id) lo = mid;
    else hi = mid;
  }
  return lo;
}

DatasetSet::DatasetSet(py::object givenPath, std::string rawPath, std::string shownPath, py::handle dtype,
                       bool outsideLinks, bool partial)
    : opened_(std::move(givenPath), std::move(rawPath), std::move(shownPath), dtype), outsideLinks_(outsideLinks),
      partial_(partial) {
  DIOSet *set = nullptr;
  char err[kMessageBytes] = {0};
  int32_t rc;
  {
    py::gil_scoped_release released;
    rc = eDIOSetOpenWith(raw().c_str(), (outsideLinks ? DIOSET_OUTSIDE_LINKS : 0) | (partial ? DIOSET_PARTIAL : 0),
                         &set, err, kMessageBytes);
  }
  if (rc != DIO_OK) {
    py::object exc = py::module_::import("qorv_dtio._sets")
                         .attr("open_failure")(py::bytes(raw()), path(), rc, vpDIOErrName(rc), vpDIOErrText(rc), err);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
  }
  gen_ = std::make_shared<SetGeneration>(set, path(), 0, 0);  // owns the set from here on
  const int32_t n = nDIOSetShards(set);
  shards_->resize(static_cast<size_t>(n));
  for (int32_t k = 0; k < n; ++k) {
    const char *p = nullptr;
    ShardInfo &s = (*shards_)[static_cast<size_t>(k)];
    eDIOSetShardInfo(set, k, &p, &s.firstId, &s.records);
    s.path = p ? p : "";
  }
  for (int k = -1; k <= 3; ++k) lists_[k + 1] = lDIOSetNumRecs(set, k);
  // Shard paths are relative to the set's folder: the path itself, or the
  // manifest file's folder; a dataset file opened as a set is its own shard.
  py::module_ os = py::module_::import("os");
  py::bytes rawBytes(raw());
  if (py::bool_(os.attr("path").attr("isdir")(rawBytes))) root_ = raw();
  else if (n == 1 && (*shards_)[0].path == raw()) root_.clear();
  else root_ = std::string(py::bytes(os.attr("path").attr("dirname")(rawBytes)));
  // n_in and n_out: every shard agrees with the manifest (checked at open),
  // the first shard's header as the set library read it.
  DIOHdr first{};
  eDIOSetShardHeader(set, 0, &first, nullptr);
  nIn_ = first.nIn;
  nOut_ = first.nOut;
  gen_ = std::make_shared<SetGeneration>(gen_->releaseSet(), path(), nIn_, nOut_);
  // The set's names: names.json in its folder (a single file: its own names file).
  py::object names = namesModule();
  const std::string namesPath =
      root_.empty() ? names.attr("names_path")(rawBytes).cast<std::string>()
                    : py::bytes(os.attr("path").attr("join")(py::bytes(root_), names.attr("SET_NAMES"))).cast<std::string>();
  opened_.loadNames(namesPath, nIn_, nOut_, records());
}

const SetGenerationPtr &DatasetSet::generation() const {
  if (gen_ == nullptr) raiseClosed(path() + ": the set is closed");
  return gen_;
}

const SetGenerationPtr &DatasetSet::setUpGeneration(const char *what) const {
  return setUpOrRaise(generation(), [this]() -> const SetGenerationPtr & { return generation(); }, what, path());
}

DatasetSet::ChildSet::~ChildSet() {
  if (set != nullptr && pid == currentPid()) eDIOSetClose(set);
}

DIOSet *DatasetSet::childSet() {
  const pid_t pid = currentPid();
  if (child_ && child_->pid == pid) return child_->set;
  child_.reset();
  auto c = std::make_unique<ChildSet>();
  char err[kMessageBytes] = {0};
  const int32_t rc = eDIOSetOpenAgain(generation()->set(), &c->set, err, kMessageBytes);
  if (rc != DIO_OK) raiseCode(rc, "opening " + path() + " again in this process: " + err);
  c->pid = pid;
  child_ = std::move(c);
  return child_->set;
}

void DatasetSet::close() {
  gen_.reset();
  findings_ = py::none();
  child_.reset();
}

py::object DatasetSet::setup(const std::string &modeText, py::object inputs, py::object seed, py::object budget,
                              bool verify, bool shared) {
  generation();
  const SetupRequest r = setupRequest(modeText, inputs, seed, nIn_);
  const uint64_t budgetValue = static_cast<uint64_t>(toInt(budget, "memory_budget", 0, INT64_MAX));
  if (r.mode == Mode::File && !r.mask.empty())
    throw py::value_error("a set selects inputs in \"packed\" or \"memory\" mode only, not in \"file\" mode");
  // Taken after the conversions, which run Python code that may close this.
  const SetGenerationPtr &current = generation();
  current->requireOwnProcess("setup");
  // While anything still holds the current set-up (a view, an iterator,
  // findings), the new one goes to a set of its own: the same set, its
  // files as they were checked at the open (never a manifest read again).
  DIOSet *set = nullptr;
  if (current.use_count() == 1) {
    set = current->releaseSet();
  } else {
    char err[kMessageBytes] = {0};
    const int32_t rc = eDIOSetOpenAgain(current->set(), &set, err, kMessageBytes);
    if (rc != DIO_OK) raiseCode(rc, "opening " + path() + " again for a new set-up: " + err);
  }
  findings_ = py::none();
  opened_.setupArgs = py::none();
  const SetGenerationPtr fresh = std::make_shared<SetGeneration>(set, path(), nIn_, nOut_);
  gen_ = fresh;
  fresh->seed = r.seed;
  fresh->setUp(r.mode, r.mask.empty() ? nullptr : r.mask.data(), r.count, budgetValue, verify, shared);
  findings_ = makeSetFindings(fresh);
  py::dict args = setupArgsOf(*fresh, r.seed, shared);
  args["memory_budget"] = py::int_(fresh->budget());
  args["verify"] = py::bool_(verify);
  opened_.setupArgs = args;
  return findings_;
}

py::tuple DatasetSet::reduce() const {
  // A cache's partial set lives only with its RemoteSet, which holds its shards.
  if (partial_) throw py::type_error(path() + ": a partial set (a cache of a set at a URL) does not pickle");
  return reduceOpened("set", opened_, closed(), outsideLinks_);
}

namespace {

py::tuple shardTuple(const DatasetSet &s) {
  // Raises if the set is closed; the shard list itself would still be readable.
  s.generation();
  py::tuple t(s.shards().size());
  for (size_t k = 0; k < s.shards().size(); ++k) {
    const ShardInfo &i = s.shards()[k];
    // Decodes as Python does for file names, so a path that is not valid text still converts and
    // os.fsencode gives its bytes back.
    py::object path = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(i.path.data(), static_cast<Py_ssize_t>(i.path.size())));
    if (!path) throw py::error_already_set();
    t[k] = py::handle(g_shardType)(path, i.firstId, i.records);
  }
  return t;
}

DatasetSet openSet(py::object path, py::object dtype, bool outsideLinks, bool partial) {
  auto names = pathOf(path);
  return DatasetSet(py::module_::import("os").attr("fspath")(path), names.first, names.second, dtype, outsideLinks,
                    partial);
}

}  // namespace

void bindSets(py::module_ &m) {
  g_shardType = namedTupleType(m, "Shard", {"path", "first_id", "records"},
                               "A shard of a set: its path as the manifest names it, its first global ID, its "
                               "records.");

  bindSetFindings(m);
  py::class_<DatasetSet> cls(m, "DatasetSet",
                             "An open set of shard files: one dataset over many files, with global record IDs "
                             "(int64).  qorv_dtio.open(folder) or qorv_dtio.open_set(path) makes one.");
  cls.def(py::init([](py::object path, py::object dtype, bool outsideLinks) {
            return openSet(std::move(path), std::move(dtype), outsideLinks, false);
          }),
          py::arg("path"), py::kw_only(), py::arg("input_dtype") = py::none(),
          py::arg("allow_outside_links") = false,
          "__init__(self, /, path, *, input_dtype=None, allow_outside_links=False)\n--\n\nOpen a set (as "
          "qorv_dtio.open_set does).");
  defReadable(cls, "DatasetSet", "int64");
  cls.def_property_readonly("shards", &shardTuple, "(Shard(path, first_id, records), ...) in manifest order.")
      .def_property_readonly("list_lengths", [](const DatasetSet &s) {
        s.generation();
        return py::make_tuple(s.listLength(0), s.listLength(1), s.listLength(2), s.listLength(3));
      }, "The lengths of lists 0, 1, 2 and 3 from the manifest, before any set-up.")
      .def("setup", &DatasetSet::setup, py::arg("mode") = "memory", py::arg("inputs") = py::none(),
           py::arg("seed") = 0, py::arg("memory_budget") = 0, py::kw_only(), py::arg("verify") = false,
           py::arg("shared") = false,
           "setup(self, /, mode='memory', inputs=None, seed=0, memory_budget=0, *, verify=False, shared=False)\n"
           "--\n\nSet every shard up and return the SetFindings (mode, inputs and seed as for Dataset.setup; "
           "a set selects inputs in \"packed\" or \"memory\" mode only).  memory_budget (bytes, 0: no limit): "
           "the shards that fit it, in manifest order, are loaded, the others served from their files.  "
           "Shards loaded into memory are read whole and checked against the manifest's CRC-32C; "
           "verify=True checks every shard so, also in file mode.  shared=True (Linux): the shards' blocks "
           "are shareable memory that worker processes started afresh map.")
      .def_property_readonly("memory_budget", [](const DatasetSet &s) { return s.setUpGeneration("memory_budget")->budget(); },
                             "The memory_budget of the set-up (0: no limit, and in file mode).")
      .def_property_readonly("shard_in_memory", [](const DatasetSet &s) {
        const SetGenerationPtr &gen = s.setUpGeneration("shard_in_memory");
        py::tuple t(s.shards().size());
        for (size_t k = 0; k < s.shards().size(); ++k) t[k] = py::bool_(gen->shardInMemory(static_cast<int>(k)));
        return t;
      }, "For each shard, whether set-up holds it in memory.");
  bindSetRecords(m, cls);
  bindSetBatches(cls);
  bindSetPartial(cls);

  m.def("open_set", &openSet, py::arg("path"), py::kw_only(), py::arg("input_dtype") = py::none(),
        py::arg("allow_outside_links") = false, py::arg("partial") = false,
        "open_set(path, *, input_dtype=None, allow_outside_links=False, partial=False)\n--\n\nOpen a set: its "
        "folder, its manifest.json, or one dataset file as a set of one shard; a DatasetSet.  Shard paths must "
        "stay inside the set's folder unless allow_outside_links=True (a set assembled from links on purpose).  "
        "input_dtype (float32, int32 or uint32; None: the type the set's names file records, else float32) "
        "is how input words are shown.  partial=True: a cache of a set, whose missing shards are absent until "
        "attached (file mode only).");
  m.def("_reopen_set", [](py::object given, py::bytes absolute, py::object dtype, bool outsideLinks) {
    const std::string raw = absolute;
    return DatasetSet(given, raw, pathOf(absolute).second, dtype, outsideLinks);
  }, py::arg("given"), py::arg("absolute"), py::arg("input_dtype"), py::arg("allow_outside_links"),
        "_reopen_set(given, absolute, input_dtype, allow_outside_links)\n--\n\nA DatasetSet of a pickle.");
}

}  // namespace qorv_py
