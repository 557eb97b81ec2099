// Records of a set: by position (read), by global ID (gather), and the
// zero-copy views of each shard held in memory (one numpy view cannot span
// the blocks of several shards).
#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "arrays.h"
#include "batch_split.h"
#include "dataset.h"
#include "gather.h"
#include "pid.h"
#include "set_dataset.h"

namespace qorv_py {

namespace {

// Gives Python the records of a set by two routes. read needs no set-up: it finds the shard
// holding a global ID and asks a Dataset opened on that one file. Everything else needs a set-up
// generation: gather copies records from any mix of shards, ids and epoch_order return ID arrays,
// and shard_views with its single-shard properties exposes the memory blocks themselves. Global
// IDs run through the shards in order, so subtracting a shard's first ID gives the position inside
// it.
PyObject *g_viewsType = nullptr;  // the ShardViews namedtuple, made at import, never released

}  // namespace

py::object DatasetSet::readRecord(int64_t index) {
  const SetGenerationPtr gen = generation();
  const int64_t id = checkedId(index, records());
  // By position from the shard files the set checked at its open: after
  // set-up the files set-up opened (those gather reads); in a forked child a
  // copy of the set of its own.
  const bool own = gen->ownProcess();
  DIOSet *set = own ? gen->set() : childSet();
  std::vector<uint32_t> words(1 + static_cast<size_t>(nIn()) + static_cast<size_t>(nOut()));
  int32_t rc;
  std::string why;
  {
    Locked held(gen->lock());
    rc = eDIOSetReadRec(set, id, words.data());
    if (rc != DIO_OK) why = vpDIOSetError(set);
  }
  if (rc != DIO_OK) raiseCode(rc, "reading record " + std::to_string(id) + " of " + path() + ": " + why);
  return makeRecord(words.data(), nIn(), nOut(), inputType());
}

namespace {

py::object shardViews(const DatasetSet &s, py::handle index) {
  const int64_t n = static_cast<int64_t>(s.shards().size());
  const int64_t given = toInt(index, "shard", INT64_MIN / 2, INT64_MAX / 2);
  // With 4 shards, -1 selects shard 3, while -5 becomes -1 and is refused.
  const int64_t k = given < 0 ? given + n : given;
  if (k < 0 || k >= n)
    throw py::index_error("shard " + std::to_string(given) + " out of range for " + std::to_string(n) + " shards");
  const SetGenerationPtr gen = s.setUpGeneration("shard_views");
  const ShardInfo &shard = s.shards()[static_cast<size_t>(k)];
  const int typenum = typeNumber(s.inputType());
  const bool packed = gen->mode() == Mode::Packed;
  py::object inputs, outputs, flags = py::none();
  // A shard without records has no block to view, so it gets empty arrays with the usual column
  // counts. This comes before the memory test, so it works in file mode too.
  if (shard.records == 0) {
    inputs = freshArray(typenum, 0, gen->nInputs());
    outputs = freshArray(kFloat32, 0, gen->nOutputs());
    makeReadOnly(inputs);
    makeReadOnly(outputs);
    if (!packed) {
      flags = freshArray(kUInt32, 0);
      makeReadOnly(flags);
    }
  } else {
    if (!gen->shardInMemory(static_cast<int>(k)))
      throw py::value_error("shard_views: shard " + std::to_string(k) + " (" + shard.path +
                            ") is served from its file (file mode, or past the memory budget); use gather()");
    const Py_ssize_t rows = static_cast<Py_ssize_t>(shard.records);
    const ShardBlock &b = gen->block(static_cast<int>(k));
    // Inputs and outputs of a record share one block, so each view steps by rowBytes rather than
    // by its own width: at 24 bytes a record, row 2 starts 48 bytes after row 0.
    inputs = blockView(gen, typenum, b.inputs, rows, gen->nInputs(), b.rowBytes);
    outputs = blockView(gen, kFloat32, b.outputs, rows, gen->nOutputs(), b.rowBytes);
    // Unpacked records start with their flag word, right before the inputs.
    if (!packed) flags = blockView(gen, kUInt32, b.inputs - 4, rows, -1, b.rowBytes);
  }
  return py::handle(g_viewsType)(inputs, outputs, flags);
}

// s.inputs and the like: the views of a set of one shard.
py::object onlyShardView(const DatasetSet &s, const char *what, int field) {
  const Mode mode = s.setUpGeneration(what)->mode();
  if (s.shards().size() != 1)
    throw py::value_error(std::string(what) + ": a set of " + std::to_string(s.shards().size()) +
                          " shards has no single view; use shard_views(k) for shard k, or gather()");
  // Without this test the caller would silently get the None that shardViews puts in this place
  // for a packed set-up.
  if (field == 2 && mode == Mode::Packed)
    throw py::value_error("flag_words: a packed set-up keeps no flag words; use read(i) or ids(list)");
  // Builds the whole ShardViews and keeps one element, so field must follow the order of the
  // namedtuple: 0 inputs, 1 outputs, 2 flag_words.
  return py::tuple(shardViews(s, py::int_(0)))[static_cast<size_t>(field)];
}

}  // namespace

void gatherCopies(const SetGenerationPtr &gen, int typenum, const int64_t *ids, Py_ssize_t count,
                     py::object *inputs, py::object *outputs) {
  DIOSet *set = gen->set();
  const SetGeneration &g = *gen;
  // Held wholly in memory, records are found in the shards' blocks without
  // a library call each.
  auto inBlocks = [&g, ids](size_t i, void **pi, float **po) {
    g.recordAt(ids[i], pi, po);
    return DIO_OK;
  };
  // Otherwise the set library reads each shard's records together (a
  // shard served from its file in one read of the file service).
  auto byShard = [set, ids](size_t n, char *in, char *out, size_t *at) {
    int64_t bad = -1;
    const int32_t rc = eDIOSetGather(set, ids, static_cast<int64_t>(n), in, reinterpret_cast<float *>(out), &bad);
    *at = bad < 0 ? 0 : static_cast<size_t>(bad);
    return rc;
  };
  size_t failed = 0;
  const int32_t rc = gatherInto(gen->lock(), typenum, gen->nInputs(), gen->nOutputs(), count, inputs, outputs,
                                &failed, [&](size_t n, char *in, size_t ib, char *out, size_t ob, size_t *at) {
                                  if (g.direct()) return copyAhead(inBlocks, n, in, ib, out, ob, at);
                                  return byShard(n, in, out, at);
                                });
  if (rc != DIO_OK) raiseSetError(rc, *gen, "reading record " + std::to_string(ids[failed]));
}

void shardRangeViews(const SetGenerationPtr &gen, int k, int typenum, int64_t first, Py_ssize_t count,
                     py::object *inputs, py::object *outputs) {
  const ShardBlock &b = gen->block(k);
  int64_t firstOfShard = 0;
  // Block offsets count from the shard's own start: if the shard begins at 250, a range from
  // global ID 260 starts 10 records in. Nothing here checks that the range stays inside the shard,
  // so callers must split at shard borders.
  eDIOSetShardInfo(gen->set(), k, nullptr, &firstOfShard, nullptr);
  const char *in = b.inputs + static_cast<Py_ssize_t>(first - firstOfShard) * b.rowBytes;
  const char *out = b.outputs + static_cast<Py_ssize_t>(first - firstOfShard) * b.rowBytes;
  *inputs = blockView(gen, typenum, in, count, gen->nInputs(), b.rowBytes);
  *outputs = blockView(gen, kFloat32, out, count, gen->nOutputs(), b.rowBytes);
}

void bindSetRecords(py::module_ &m, py::class_<DatasetSet> &cls) {
  g_viewsType = namedTupleType(m, "ShardViews", {"inputs", "outputs", "flag_words"},
                               "Read-only views of one shard's block (flag_words None when packed).");
  cls.def("shard_views", &shardViews, py::arg("k"),
          "shard_views(self, /, k)\n--\n\nShardViews(inputs, outputs, flag_words): read-only views of shard "
          "k's block (memory and packed mode; negative k counts from the end); row r is global ID "
          "shards[k].first_id + r.")
      .def_property_readonly("inputs", [](const DatasetSet &s) { return onlyShardView(s, "inputs", 0); },
                             "The one shard's inputs view (a set of one shard; otherwise use shard_views).")
      .def_property_readonly("outputs", [](const DatasetSet &s) { return onlyShardView(s, "outputs", 1); },
                             "The one shard's outputs view (a set of one shard).")
      .def_property_readonly("flag_words", [](const DatasetSet &s) { return onlyShardView(s, "flag_words", 2); },
                             "The one shard's flag words view (a set of one shard, not packed).");
}

}  // namespace qorv_py
