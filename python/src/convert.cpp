#include "convert.h"

namespace qorv_py {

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

}  // namespace qorv_py
