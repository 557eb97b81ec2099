// The set library's bulk writer of dataset files from Python: from_numpy
// and write_set's shards write whole arrays through it, a call per array
// rather than a library call per record.
#include <pybind11/numpy.h>

#include <mutex>
#include <string>
#include <tuple>

#include "common.h"
#include "dtio_set/dtio_set.h"
#include "header.h"
#include "pid.h"

namespace qorv_py {

namespace {

constexpr int32_t kMessageBytes = 1024;

class ShardWriter {
 public:
  ShardWriter(const py::bytes &path, std::string shown, int32_t nIn, int32_t nOut, int32_t tag, bool crc)
      : shown_(std::move(shown)), nIn_(nIn), nOut_(nOut), pid_(currentPid()) {
    std::string p = path;
    if (p.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
    char err[kMessageBytes] = {0};
    int32_t rc;
    {
      py::gil_scoped_release released;
      rc = eDIOSetShardBegin(p.c_str(), nIn, nOut, tag, crc ? DIOSET_SHARD_CRC : 0, &w_, err, kMessageBytes);
    }
    if (rc != DIO_OK) raiseCode(rc, "creating " + shown_ + ": " + err, errnoNamedIn(err), shown_);
  }

  ~ShardWriter() {
    // A forked child leaves the parent's file alone.
    if (w_ != nullptr && pid_ == currentPid()) vDIOSetShardAbort(w_);
  }

  ShardWriter(const ShardWriter &) = delete;
  ShardWriter &operator=(const ShardWriter &) = delete;

  // Appends the records of 2-D arrays of 32-bit words (rows may be apart,
  // each row's words together) and 1-D flag words.
  void put(const py::array &inputs, const py::array &outputs, const py::array &flags) {
    const DIOShardWriter *open = usable();
    (void)open;
    check(inputs, nIn_, "inputs");
    check(outputs, nOut_, "outputs");
    if (flags.ndim() != 1 || flags.itemsize() != 4 || flags.shape(0) != inputs.shape(0) ||
        outputs.shape(0) != inputs.shape(0))
      throw py::value_error("inputs, outputs and flags must have one row per record");
    const int64_t n = inputs.shape(0);
    int32_t rc;
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(lock_);
      rc = eDIOSetShardPut(w_, n, static_cast<const uint32_t *>(flags.data()), flags.strides(0), inputs.data(),
                           inputs.strides(0), static_cast<const float *>(outputs.data()), outputs.strides(0));
    }
    if (rc != DIO_OK) failed(rc);
  }

  py::object header() {
    usable();
    DIOHdr h;
    std::lock_guard<std::mutex> held(lock_);
    eDIOSetShardCounts(w_, &h);
    return makeHeader(h);
  }

  // (Header, whole-file CRC-32C, bytes); the file is complete and closed.
  py::tuple end(bool sync) {
    usable();
    DIOHdr h;
    eDIOSetShardCounts(w_, &h);
    h.dataOff = static_cast<int32_t>(sizeof(DIOHdr));
    uint32_t crc = 0;
    int64_t bytes = 0;
    char err[kMessageBytes] = {0};
    int32_t rc;
    {
      py::gil_scoped_release released;
      std::lock_guard<std::mutex> held(lock_);
      rc = eDIOSetShardEnd(w_, sync ? DIOSET_SYNC : 0, &crc, &bytes, err, kMessageBytes);
      w_ = nullptr;
    }
    if (rc != DIO_OK) raiseCode(rc, "writing " + shown_ + ": " + err, errnoNamedIn(err), shown_);
    return py::make_tuple(makeHeader(h), crc, bytes);
  }

  void abort() {
    std::lock_guard<std::mutex> held(lock_);
    if (w_ != nullptr && pid_ == currentPid()) vDIOSetShardAbort(w_);
    w_ = nullptr;
  }

  bool closed() const { return w_ == nullptr; }

 private:
  const DIOShardWriter *usable() const {
    if (pid_ != currentPid())
      throw std::runtime_error("the writer of " + shown_ + " was made in process " + std::to_string(pid_) +
                               "; create it again in this process");
    if (w_ == nullptr) {
      py::object closedError = py::module_::import("qorv_dtio._errors").attr("ClosedError");
      PyErr_SetString(closedError.ptr(), ("the writer of " + shown_ + " is closed").c_str());
      throw py::error_already_set();
    }
    return w_;
  }

  static void check(const py::array &a, int32_t width, const char *what) {
    if (a.ndim() != 2 || a.shape(1) != width || a.itemsize() != 4 || (width > 1 && a.strides(1) != 4))
      throw py::value_error(std::string(what) + " must be a 2-D array of rows of " + std::to_string(width) +
                            " 32-bit words, each row's words next to each other");
  }

  [[noreturn]] void failed(int32_t rc) {
    // The writer's message, which End gives: the writer is useless now.
    char err[kMessageBytes] = {0};
    {
      std::lock_guard<std::mutex> held(lock_);
      eDIOSetShardEnd(w_, 0, nullptr, nullptr, err, kMessageBytes);
      w_ = nullptr;
    }
    raiseCode(rc, "writing " + shown_ + ": " + err, errnoNamedIn(err), shown_);
  }

  DIOShardWriter *w_ = nullptr;
  std::string shown_;
  int32_t nIn_, nOut_;
  pid_t pid_;
  std::mutex lock_;
};

}  // namespace

void bindShardWriter(py::module_ &m) {
  py::class_<ShardWriter>(m, "ShardWriter", "A dataset file written from arrays in large writes (the set library's).")
      .def(py::init<const py::bytes &, std::string, int32_t, int32_t, int32_t, bool>(), py::arg("path"),
           py::arg("shown"), py::arg("n_in"), py::arg("n_out"), py::arg("tag"), py::arg("crc") = false,
           "__init__(self, /, path, shown, n_in, n_out, tag, crc=False)\n--\n\nA new dataset file at path (bytes; "
           "shown in messages), its CRC-32C computed on the way with crc=True.")
      .def("put", &ShardWriter::put, py::arg("inputs"), py::arg("outputs"), py::arg("flags"),
           "put(self, /, inputs, outputs, flags)\n--\n\nAppend the records: inputs N x n_in and outputs N x n_out of "
           "32-bit words, flags N words.")
      .def_property_readonly("header", &ShardWriter::header, "the header with the counts so far")
      .def("end", &ShardWriter::end, py::arg("sync") = false,
           "end(self, /, sync=False)\n--\n\nFinish the file: (Header, its CRC-32C (with crc=True), its size); "
           "sync=True: on the device first.")
      .def("abort", &ShardWriter::abort,
           "abort(self, /)\n--\n\nLeave the file as it is (its first header) and release the writer.")
      .def_property_readonly("closed", &ShardWriter::closed);
}

}  // namespace qorv_py
