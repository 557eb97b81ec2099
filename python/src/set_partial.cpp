// The pieces of a partial set (a cache of a set fetched from elsewhere) and
// of orders in windows of shards that the package's remote sets use: shard
// entries, checks of arrived files, attach and detach, a window's records.
#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "arrays.h"
#include "dataset.h"
#include "set_dataset.h"

namespace qorv_py {

namespace {

int32_t shardIndex(const DatasetSet &s, py::handle k) {
  const int64_t n = static_cast<int64_t>(s.shards().size());
  const int64_t i = toInt(k, "shard", 0, n - 1);
  return static_cast<int32_t>(i);
}

py::tuple shardEntry(const DatasetSet &s, py::handle k) {
  const SetGenerationPtr gen = s.generation();
  int64_t bytes = 0, lists[3] = {0, 0, 0};
  uint32_t headerCrc = 0, fileCrc = 0;
  int32_t hasCrc = 0;
  eDIOSetShardEntry(gen->set(), shardIndex(s, k), &bytes, lists, &headerCrc, &hasCrc, &fileCrc);
  return py::make_tuple(bytes, py::make_tuple(lists[0], lists[1], lists[2]), headerCrc,
                        hasCrc ? py::object(py::int_(fileCrc)) : py::object(py::none()));
}

// A call on the current set under its lock, without the GIL; raises with
// the library's message.
template <typename Call>
void onSet(const DatasetSet &s, const std::string &what, Call call) {
  const SetGenerationPtr gen = s.generation();
  int32_t rc;
  {
    Locked held(gen->lock());
    py::gil_scoped_release released;
    rc = call(gen->set());
  }
  if (rc != DIO_OK) raiseSetError(rc, *gen, what);
}

py::object windowIds(const DatasetSet &s, py::handle list, py::handle seed, py::handle epoch, py::handle window,
                     py::handle j, bool shuffle) {
  const int k = toList(list);
  const SetGenerationPtr gen = s.setUpGeneration("window_ids");
  const uint64_t sv = seed.is_none() ? gen->seed : toSeed(seed, "seed");
  const uint64_t e = toSeed(epoch, "epoch");
  const int64_t n = static_cast<int64_t>(s.shards().size());
  const int64_t w = toInt(window, "window", 1, INT32_MAX);
  const int64_t jj = toInt(j, "window index", 0, (n - 1) / w);
  std::vector<int32_t> perm(static_cast<size_t>(n));
  eDIOSetShardOrder(gen->set(), sv, e, perm.data());
  if (!shuffle)
    for (int64_t q = 0; q < n; ++q) perm[static_cast<size_t>(q)] = static_cast<int32_t>(q);
  int64_t count = 0;
  for (int64_t p = jj * w; p < n && p < (jj + 1) * w; ++p) {
    int64_t lists[3] = {0, 0, 0};
    eDIOSetShardEntry(gen->set(), perm[static_cast<size_t>(p)], nullptr, lists, nullptr, nullptr, nullptr);
    count += k == 3 ? lists[0] + lists[1] : lists[k];
  }
  py::object out = freshArray(py::detail::npy_api::NPY_LONGLONG_, static_cast<Py_ssize_t>(count));
  auto *ids = static_cast<int64_t *>(arrayData(out));
  onSet(s, "the records of window " + std::to_string(jj), [&](DIOSet *set) {
    return eDIOSetWindowIds(set, k, sv, e, static_cast<int32_t>(w), jj, shuffle ? 1 : 0, ids);
  });
  return out;
}

py::object shardOrder(const DatasetSet &s, py::handle seed, py::handle epoch) {
  const SetGenerationPtr gen = s.generation();
  const uint64_t sv = seed.is_none() ? gen->seed : toSeed(seed, "seed");
  const uint64_t e = toSeed(epoch, "epoch");
  py::object out = freshArray(kInt32, static_cast<Py_ssize_t>(s.shards().size()));
  eDIOSetShardOrder(gen->set(), sv, e, static_cast<int32_t *>(arrayData(out)));
  return out;
}

}  // namespace

void bindSetPartial(py::class_<DatasetSet> &cls) {
  cls.def("_shard_entry", &shardEntry, py::arg("k"),
          "(bytes, (list lengths), header CRC-32, whole-file CRC-32C or None) of shard k, from the manifest")
      .def("_present", [](const DatasetSet &s, py::handle k) {
        return nDIOSetShardPresent(s.generation()->set(), shardIndex(s, k)) == 1;
      }, py::arg("k"))
      .def("_attach", [](const DatasetSet &s, py::handle k) {
        const int32_t i = shardIndex(s, k);
        onSet(s, "attaching shard " + std::to_string(i), [i](DIOSet *set) { return eDIOSetShardAttach(set, i); });
      }, py::arg("k"), "shard k of a partial set, whose file has arrived, checked and served")
      .def("_detach", [](const DatasetSet &s, py::handle k) {
        const int32_t i = shardIndex(s, k);
        onSet(s, "detaching shard " + std::to_string(i), [i](DIOSet *set) { return eDIOSetShardDetach(set, i); });
      }, py::arg("k"), "shard k of a partial set released (its file may go)")
      .def("_check_shard_file", [](const DatasetSet &s, py::handle k, const std::string &folder,
                                   const std::string &name) {
        const int32_t i = shardIndex(s, k);
        onSet(s, "checking a file for shard " + std::to_string(i), [&](DIOSet *set) {
          return eDIOSetCheckShardFile(set, i, folder.c_str(), name.c_str());
        });
      }, py::arg("k"), py::arg("folder"), py::arg("name"),
           "checks the file name beneath folder whole against shard k's manifest entry (raises when it differs)")
      .def("_verify", [](const DatasetSet &s) {
        onSet(s, "verifying", [](DIOSet *set) { return eDIOSetVerify(set, -1, nullptr); });
      }, "every shard read whole against the manifest (eDIOSetVerify)")
      .def("_window_ids", &windowIds, py::arg("list"), py::arg("seed"), py::arg("epoch"), py::arg("window"),
           py::arg("j"), py::arg("shuffle") = true, "the records of window j of the epoch's order in windows (its shards must be present)")
      .def("shard_order", &shardOrder, py::kw_only(), py::arg("seed") = py::none(), py::arg("epoch") = 0,
           "shard_order(self, /, *, seed=None, epoch=0)\n--\n\nThe epoch's permutation of the shards (int32) that "
           "order='shards' takes them in (seed None: the set-up's).");
}

}  // namespace qorv_py
