// Writing a set's manifest from shard files already in its folder: the set
// library's eDIOSetWriteManifest, with the interpreter lock released (it
// reads every shard's header and size).
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "common.h"
#include "dtio_set/dtio_set.h"

namespace qorv_py {
namespace {

void writeManifest(const py::bytes &dir, const std::vector<py::bytes> &names) {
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
  char err[1024] = {0};
  int32_t rc;
  {
    py::gil_scoped_release nogil;
    rc = eDIOSetWriteManifest(d.c_str(), ptrs.data(), static_cast<int32_t>(ptrs.size()), err,
                              static_cast<int32_t>(sizeof err));
  }
  if (rc != DIO_OK) raiseCode(rc, err);
}

}  // namespace

void bindSetManifest(py::module_ &m) {
  m.def("write_manifest", &writeManifest, py::arg("folder"), py::arg("shards"),
        "write_manifest(folder, shards)\n--\n\nWrite folder/manifest.json (atomically) for the shard files named, "
        "relative to folder.");
}

}  // namespace qorv_py
