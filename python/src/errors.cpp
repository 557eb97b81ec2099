// Library status codes become the exceptions of qorv_dtio._errors, which
// owns the class hierarchy so that Python code can catch and subclass them.
#include "common.h"

#include <cstring>

#include "dtio/dtio.h"

namespace qorv_py {

void raiseCode(int32_t code, const std::string &context, int err, const std::string &filename) {
  py::object errors = py::module_::import("qorv_dtio._errors");
  py::object name = py::none();
  if (err != 0 && !filename.empty()) {
    name = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
    if (!name) throw py::error_already_set();
  }
  py::object exc = errors.attr("error_for")(code, vpDIOErrName(code), vpDIOErrText(code), context,
                                            err != 0 ? py::object(py::int_(err)) : py::object(py::none()), name);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

int errnoNamedIn(const std::string &message) {
  for (int e = 1; e < 256; ++e) {
    const std::string text = std::string(": ") + std::strerror(e);
    if (message.size() >= text.size() && message.compare(message.size() - text.size(), text.size(), text) == 0)
      return e;
  }
  return 0;
}

}  // namespace qorv_py
