// Writing a set's manifest from shard files already in its folder: the set
// library's eDIOSetWriteManifest, with the interpreter lock released (it
// reads every shard's header and size).
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "common.h"
#include "dtio_set/dtio_set.h"
#include "host/qorv_file.h"

namespace qorv_py {
namespace {

void writeManifest(const py::bytes &dir, const std::vector<py::bytes> &names, py::object crcs, bool sync) {
  std::string d = dir;
  std::vector<std::string> held;
  held.reserve(names.size());
  for (const py::bytes &n : names) held.push_back(n);
  if (d.find('\0') != std::string::npos) throw py::value_error("the folder's path holds a NUL character");
  for (const std::string &n : held)
    if (n.find('\0') != std::string::npos) throw py::value_error("a shard name holds a NUL character");
  if (held.empty()) throw py::value_error("a set needs at least one shard");
  if (held.size() > DIOSET_MAX_SHARDS) throw py::value_error("too many shards for one set");
  std::vector<const char *> ptrs;
  ptrs.reserve(held.size());
  for (const std::string &n : held) ptrs.push_back(n.c_str());
  std::vector<uint32_t> given;
  if (!crcs.is_none()) {
    given = crcs.cast<std::vector<uint32_t>>();
    if (given.size() != held.size()) throw py::value_error("one CRC-32C per shard");
  }
  char err[1024] = {0};
  int32_t rc;
  {
    py::gil_scoped_release nogil;
    rc = eDIOSetWriteManifestWith(d.c_str(), ptrs.data(), static_cast<int32_t>(ptrs.size()),
                                  given.empty() ? nullptr : given.data(), sync ? DIOSET_SYNC : 0, err,
                                  static_cast<int32_t>(sizeof err));
  }
  if (rc != DIO_OK) raiseCode(rc, err);
}

void syncFolder(const py::bytes &dir) {
  std::string d = dir;
  if (d.find('\0') != std::string::npos) throw py::value_error("the folder's path holds a NUL character");
  int32_t rc;
  {
    py::gil_scoped_release nogil;
    rc = nXDIOSyncFolder(d.c_str());
  }
  if (rc != 0) raiseCode(DIO_ERR_WRITE, "syncing the folder " + std::string(py::str(dir.attr("decode")("utf-8", "replace"))));
}

}  // namespace

void bindSetManifest(py::module_ &m) {
  m.def("write_manifest", &writeManifest, py::arg("folder"), py::arg("shards"), py::arg("crcs") = py::none(),
        py::arg("sync") = false,
        "write_manifest(folder, shards, crcs=None, sync=False)\n--\n\nWrite folder/manifest.json (atomically) "
        "for the shard files named, relative to folder; crcs: each shard's CRC-32C as its writer computed it "
        "(else each is read whole); sync: every shard, the folder and the manifest on the device before the "
        "manifest is named.");
  m.def("sync_folder", &syncFolder, py::arg("folder"),
        "sync_folder(folder)\n--\n\nHave the folder's names on the device.");
}

}  // namespace qorv_py
