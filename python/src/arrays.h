// numpy arrays made through numpy's C API directly: pybind11's array
// constructors cost several hundred nanoseconds each, which a batch of one
// record cannot afford.
#ifndef QORV_DTIO_PYTHON_ARRAYS_H
#define QORV_DTIO_PYTHON_ARRAYS_H

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>

#include "generation.h"

namespace qorv_py {

inline int typeNumber(InputType t) {
  using api = py::detail::npy_api;
  switch (t) {
    case InputType::Int32: return api::NPY_INT32_;
    case InputType::UInt32: return api::NPY_UINT32_;
    default: return api::NPY_FLOAT_;
  }
}
constexpr int kFloat32 = py::detail::npy_api::NPY_FLOAT_;
constexpr int kInt32 = py::detail::npy_api::NPY_INT32_;
constexpr int kUInt32 = py::detail::npy_api::NPY_UINT32_;

// A fresh, writable, C-contiguous array of 1 or 2 dimensions.
inline py::object freshArray(int typenum, Py_ssize_t rows, Py_ssize_t cols = -1) {
  auto &api = py::detail::npy_api::get();
  Py_intptr_t dims[2] = {rows, cols};
  PyObject *descr = api.PyArray_DescrFromType_(typenum);
  if (descr == nullptr) throw py::error_already_set();
  PyObject *a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, cols < 0 ? 1 : 2, dims, nullptr,
                                          nullptr, 0, nullptr);
  if (a == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(a);
}

inline void makeReadOnly(const py::object &a) {
  py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

inline void *arrayData(const py::object &a) {
  return py::detail::array_proxy(a.ptr())->data;
}

// A read-only view of rows x cols elements at data, rows rowBytes apart
// (cols < 0: one dimension), whose base keeps owner (the set-up holding the
// block) alive.
inline py::object blockView(const std::shared_ptr<const void> &owner, int typenum, const void *data, Py_ssize_t rows,
                            Py_ssize_t cols, Py_ssize_t rowBytes) {
  auto &api = py::detail::npy_api::get();
  Py_intptr_t dims[2] = {rows, cols};
  Py_intptr_t strides[2] = {rowBytes, 4};
  PyObject *descr = api.PyArray_DescrFromType_(typenum);
  if (descr == nullptr) throw py::error_already_set();
  PyObject *a = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, cols < 0 ? 1 : 2, dims, strides,
                                          const_cast<void *>(data), py::detail::npy_api::NPY_ARRAY_ALIGNED_,
                                          nullptr);
  if (a == nullptr) throw py::error_already_set();
  py::object view = py::reinterpret_steal<py::object>(a);
  using Owner = std::shared_ptr<const void>;
  py::capsule base(new Owner(owner), [](void *p) { delete static_cast<Owner *>(p); });
  if (api.PyArray_SetBaseObject_(a, base.release().ptr()) != 0) throw py::error_already_set();
  return view;
}

}  // namespace qorv_py

#endif
