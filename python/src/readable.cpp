#include "readable.h"

#include "convert.h"

namespace qorv_py {

OpenedPath::OpenedPath(py::object givenPath, std::string rawPath, std::string shownPath, py::handle dtype)
    : given(std::move(givenPath)), raw(std::move(rawPath)), shown(std::move(shownPath)) {
  typeGiven = !dtype.is_none();
  if (typeGiven) inputType = toInputType(dtype);
  absolute = py::bytes(py::module_::import("os").attr("path").attr("abspath")(py::bytes(raw))).cast<std::string>();
}

void OpenedPath::loadNames(const std::string &namesPath, int64_t nIn, int64_t nOut, int64_t records) {
  names = namesPath.empty() ? py::object(py::none())
                            : namesModule().attr("load")(py::bytes(namesPath), nIn, nOut, records);
  if (!typeGiven && !names.is_none()) inputType = toInputType(names.attr("input_type"));
}

py::object namesModule() { return py::module_::import("qorv_dtio._names"); }

SetupRequest setupRequest(const std::string &mode, py::handle inputs, py::handle seed, int32_t nIn) {
  SetupRequest r;
  r.mode = toMode(mode);
  r.seed = toSeed(seed, "seed");
  if (!inputs.is_none()) r.mask = toSelection(inputs, nIn, &r.count);
  else if (r.mode == Mode::Packed) throw py::value_error("mode \"packed\" needs inputs (the inputs to keep)");
  return r;
}

int64_t checkedId(int64_t id, int64_t n) {
  const int64_t given = id;
  if (id < 0) id += n;
  if (id < 0 || id >= n)
    throw py::index_error("record ID " + std::to_string(given) + " out of range for " + std::to_string(n) +
                          " records");
  return id;
}

PyObject *namedTupleType(py::module_ &m, const char *name, std::initializer_list<const char *> fields,
                         const char *doc) {
  py::list names;
  for (const char *f : fields) names.append(f);
  py::object type = py::module_::import("collections").attr("namedtuple")(name, py::tuple(names));
  type.attr("__module__") = "qorv_dtio";
  type.attr("__doc__") = doc;
  m.attr(name) = type;
  return type.release().ptr();
}

py::tuple reduceOpened(const char *kind, const OpenedPath &p, bool closed, bool outsideLinks) {
  if (closed) raiseClosed(p.shown + ": a closed dataset cannot be pickled");
  py::object reopen = py::module_::import("qorv_dtio._sets").attr("reopen");
  return py::make_tuple(reopen, py::make_tuple(kind, p.given, py::bytes(p.absolute), dtypeName(p.inputType),
                                               outsideLinks, p.setupArgs));
}

}  // namespace qorv_py
