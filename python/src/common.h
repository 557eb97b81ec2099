// What the binding files of the extension module share: their entry points
// and the translation of library status codes into Python exceptions.
#ifndef QORV_DTIO_PYTHON_COMMON_H
#define QORV_DTIO_PYTHON_COMMON_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace qorv_py {

namespace py = pybind11;

// Raises the qorv_dtio.DioError subclass for a library status code (see
// qorv_dtio/_errors.py); context says what failed ("opening data.dio").
// err: the system's errno when it told why (0: it did not), which makes an
// OpenError the matching OSError subclass; filename: the file it concerns.
[[noreturn]] void raiseCode(int32_t code, const std::string &context, int err = 0,
                            const std::string &filename = std::string());

// The errno whose text ends a library's message ("writing records: File
// too large"), for messages that name the system's reason; 0 for none.
int errnoNamedIn(const std::string &message);

// One registration function per binding file, called by module.cpp.
void bindWriter(py::module_ &m);
void bindDataset(py::module_ &m);
void bindImport(py::module_ &m);
void bindSetManifest(py::module_ &m);
void bindSets(py::module_ &m);
void bindSharedRegion(py::module_ &m);
void bindRecordReader(py::module_ &m);
void bindWorkerPlans(py::module_ &m);
void bindClassIndex(py::module_ &m);
void bindShardWriter(py::module_ &m);

}  // namespace qorv_py

#endif
