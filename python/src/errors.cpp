// Library status codes become the exceptions of qorv_dtio._errors, which
// owns the class hierarchy so that Python code can catch and subclass them.
#include "common.h"

#include "dtio/dtio.h"

namespace qorv_py {

void raiseCode(int32_t code, const std::string &context) {
  py::object errors = py::module_::import("qorv_dtio._errors");
  py::object exc = errors.attr("error_for")(code, vpDIOErrName(code), vpDIOErrText(code), context);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

}  // namespace qorv_py
