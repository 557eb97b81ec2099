// Writing datasets: the writer object behind qorv_dtio.Writer.  The Python
// layer converts arrays to the exact types and shapes; this side checks them
// again (a direct call must not crash either) and writes every record of a
// call in one loop with the interpreter lock released.
#include "common.h"
#include "generation.h"
#include "header.h"
#include "pid.h"
#include "progress.h"

#include "dtio/dtio.h"
#include "host/qorv_file.h"
#include "host/qorv_parm.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace qorv_py {

namespace {

using U32Array = py::array_t<uint32_t, py::array::c_style>;
using I32Array = py::array_t<int32_t, py::array::c_style>;
using F32Array = py::array_t<float, py::array::c_style>;

class Writer {
 public:
  Writer(const py::bytes &path, std::string shown, int32_t nIn, int32_t nOut, int32_t tag, bool create)
      : path_(path), shown_(std::move(shown)), pid_(currentPid()) {
    const std::string &p = path_;
    if (p.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
    if (nIn < 0 || nOut < 0) throw py::value_error("n_in and n_out must not be negative");
    int err = 0;
    {
      py::gil_scoped_release release;
      // mhDIONew gives no reason: the system's, read right after the failed
      // open (or the failed header read or write that follows it).
      errno = 0;
      h_ = mhDIONew(p.c_str(), nIn, nOut, tag, create ? 1 : 0);
      err = errno;
      if (h_ != 0) dio_ = static_cast<DIO *>(vpMH2Memt(nullptr, h_));
      if (h_ != 0 && dio_ == nullptr) {
        eDIOClose(h_);
        h_ = 0;
        err = 0;
      }
    }
    if (h_ == 0) raiseCode(DIO_ERR_OPEN, (create ? "creating " : "opening ") + shown_, err, shown_);
    // The library writes a record a call: the file service gathers appended
    // records into writes of kGather bytes (flushed at the end of every
    // call below; overwrites go one by one, as they read before they write).
    nXDIOBuffer(dio_->fd, kGather);
    nIn_ = dio_->hdr.nIn;
    nOut_ = dio_->hdr.nOut;
  }

  ~Writer() {
    // A forked child leaves the parent's descriptor and handle table alone.
    if (h_ != 0 && pid_ == currentPid()) eDIOClose(h_);
  }

  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Writes N records: appended when start < 0, else over records start to
  // start + N - 1.  Returns the ID of the first.  Between chunks of records
  // the signal handlers run and progress(done, n) is called (with the
  // writer's lock held: it must not use the writer); when either raises,
  // the records written so far stay and the exception goes on.
  int64_t write(int64_t start, const U32Array &inputs, const F32Array &outputs, const U32Array &flags,
                py::object progress) {
    checkUsable();
    const int64_t n = checkRows(inputs, outputs, flags);
    ChunkProgress chunks(std::move(progress), 4 * (1 + static_cast<int64_t>(nIn_) + nOut_));
    const uint32_t *in = inputs.data();
    const float *out = outputs.data();
    const uint32_t *fl = flags.data();
    int32_t status = 0;
    int err = 0;
    int64_t first = 0, failedAt = 0, nRecs = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mu_);
      nRecs = h_ == 0 ? 0 : dio_->hdr.nRecs;
      first = start < 0 ? nRecs : start;
      const DIOHdr before = h_ == 0 ? DIOHdr{} : dio_->hdr;
      if (h_ == 0) {
        status = kClosedMeanwhile;
      } else if (lost_) {
        status = kLostBefore;
      } else if (start >= 0 && (start > nRecs || n > nRecs - start)) {
        status = 1;  // reported below, with the lock held no longer
      } else {
        std::vector<uint32_t> buf(static_cast<size_t>(1 + nIn_ + nOut_));
        if (start >= 0) nXDIOBuffer(dio_->fd, 0);
        for (int64_t i = 0; i < n && status == 0; ++i) {
          buf[0] = fl[i];
          if (nIn_ > 0) std::memcpy(&buf[1], in + i * nIn_, sizeof(uint32_t) * static_cast<size_t>(nIn_));
          if (nOut_ > 0) std::memcpy(&buf[1 + nIn_], out + i * nOut_, sizeof(float) * static_cast<size_t>(nOut_));
          const int32_t index = start < 0 ? -1 : static_cast<int32_t>(start + i);
          errno = 0;  // a reason left by an earlier call is not this one's
          status = eDIOWriteRec(h_, buf.data(), 0, index);
          failedAt = i;
          if (status == 0 && !chunks.after(i + 1, n)) status = kStopped;
        }
        if (status != 0 && status != kStopped) err = errno;
        if (start >= 0) nXDIOBuffer(dio_->fd, kGather);
        errno = 0;
        // What was gathered before an interrupt is written as well.
        if ((status == 0 || status == kStopped) && nXDIOFlush(dio_->fd) != 0) {
          // Some gathered records never reached the file, while the library
          // counted them all: count what the file holds instead.
          err = errno;
          status = DIO_ERR_WRITE;
          failedAt = recount(before, fl, n);
        }
      }
    }
    if (status == kClosedMeanwhile) checkUsable();
    if (status == kStopped) throw py::error_already_set();
    if (status == 1)
      throw py::index_error("records " + std::to_string(start) + " to " + std::to_string(start + n - 1) +
                            " are not all in the dataset (" + std::to_string(nRecs) + " records)");
    if (status == kLostBefore)
      raiseCode(DIO_ERR_WRITE, "writing to " + shown_ + ": an earlier write failed; close the writer");
    if (status != 0)
      raiseCode(status, std::string(start < 0 ? "appending" : "overwriting") + " record " +
                            std::to_string(first + failedAt) + " of " + shown_ + " (" + std::to_string(failedAt) +
                            " of the " + std::to_string(n) + " records written)",
                err, shown_);
    return first;
  }

  // Rewrites the flag words of records ids[i] only.
  void setFlags(const I32Array &ids, const U32Array &flags) {
    checkUsable();
    if (ids.ndim() != 1 || flags.ndim() != 1 || ids.shape(0) != flags.shape(0))
      throw py::value_error("ids and flags must be 1-D arrays of one length");
    const int64_t n = ids.shape(0);
    const int32_t *id = ids.data();
    const uint32_t *fl = flags.data();
    int32_t status = 0, badId = 0;
    int err = 0;
    int64_t nRecs = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mu_);
      if (h_ == 0) status = kClosedMeanwhile;
      nRecs = h_ == 0 ? 0 : dio_->hdr.nRecs;
      for (int64_t i = 0; i < n && status == 0; ++i)
        if (id[i] < 0 || id[i] >= nRecs) {
          status = 1;
          badId = id[i];
          break;
        }
      // Room for a whole record: the library's buffer contract, even though
      // only word 0 is written.
      std::vector<uint32_t> buf(static_cast<size_t>(1 + nIn_ + nOut_));
      for (int64_t i = 0; i < n && status == 0; ++i) {
        buf[0] = fl[i];
        errno = 0;
        status = eDIOWriteRec(h_, buf.data(), 1, id[i]);
        badId = id[i];
      }
      if (status == 0 && h_ != 0 && nXDIOFlush(dio_->fd) != 0) status = DIO_ERR_WRITE;
      if (status != 0) err = errno;
    }
    if (status == kClosedMeanwhile) checkUsable();
    if (status == 1)
      throw py::index_error("record " + std::to_string(badId) + " is not in the dataset (" +
                            std::to_string(nRecs) + " records)");
    if (status != 0)
      raiseCode(status, "setting the lists of record " + std::to_string(badId) + " of " + shown_, err, shown_);
  }

  // Closes the dataset (writes its header); a second close does nothing.
  // After a lost gathered write the file has its header already (recount):
  // the library's failing write-back of its own is no news then.
  void close() {
    checkProcess();
    int32_t status = 0;
    int err = 0;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mu_);
      errno = 0;
      if (h_ != 0) status = eDIOClose(h_);
      err = errno;
      if (lost_ && status == DIO_ERR_WRITE) status = 0;
      h_ = 0;
      dio_ = nullptr;
    }
    if (status != 0) raiseCode(status, "closing " + shown_, err, shown_);
  }

  // The object's header copy: the live counters.
  py::object header() { return makeHeader(liveHeader()); }
  int64_t size() { return liveHeader().nRecs; }

  bool closed() {
    if (pid_ != currentPid()) return h_ == 0;  // a forked child: see checkProcess
    Locked held(mu_);
    return h_ == 0;
  }
  int32_t nIn() const { return nIn_; }
  int32_t nOut() const { return nOut_; }

 private:
  // Before any use of the lock: a forked child's copy of it stays locked
  // for good when another thread of the parent held it at the fork.
  void checkProcess() const {
    if (pid_ != currentPid())
      throw std::runtime_error("the writer of " + shown_ + " was made in process " + std::to_string(pid_) +
                               "; create it again in this process");
  }

  DIOHdr liveHeader() {
    checkProcess();
    DIOHdr hdr{};
    bool open;
    {
      Locked held(mu_);
      open = h_ != 0;
      if (open) hdr = lost_ ? recounted_ : dio_->hdr;
    }
    if (!open) raiseClosed();
    return hdr;
  }

  // After a failed flush of appended records: the whole records the file
  // holds (at most the n of this call after those counted before) become
  // the header, written through a descriptor of its own by the library's
  // eDIOWriteHdr, so that the file counts exactly what it holds, as when
  // records were written one by one.  The number of this call's records
  // that are in the file.  Call with mu_ held.
  int64_t recount(const DIOHdr &before, const uint32_t *flags, int64_t n) {
    lost_ = true;
    recounted_ = before;
    int64_t landed = 0;
    const int32_t fd = nXDIOOpen(path_.c_str(), XDIO_OPEN_UPDATE, 0);
    if (fd < 0) return 0;
    const int64_t size = lXDIOSeek(fd, 0, XDIO_SEEK_END);
    const int64_t rec = 4 * static_cast<int64_t>(before.recWords);
    const int64_t firstAt = 44 + static_cast<int64_t>(before.nRecs) * rec;
    if (size > firstAt && rec > 0) landed = std::min<int64_t>(n, (size - firstAt) / rec);
    for (int64_t i = 0; i < landed; ++i) {
      const uint32_t word = flags[i] & DIO_REC_MASK;
      for (int k = 0; k < 3; ++k) recounted_.nSet[k] += static_cast<int32_t>((word >> k) & 1u);
    }
    recounted_.nRecs += static_cast<int32_t>(landed);
    recounted_.nSet[3] = recounted_.nSet[0] + recounted_.nSet[1];
    DIOHdr written = recounted_;
    if (eDIOWriteHdr(fd, &written) != DIO_OK) recounted_ = before;  // the file keeps the header it has
    nXDIOClose(fd);
    return landed;
  }

  [[noreturn]] void raiseClosed() const {
    py::object closedError = py::module_::import("qorv_dtio._errors").attr("ClosedError");
    PyErr_SetString(closedError.ptr(), ("the writer of " + shown_ + " is closed").c_str());
    throw py::error_already_set();
  }

  // Checked again under the lock: another thread may close meanwhile.
  void checkUsable() {
    checkProcess();
    bool open;
    {
      Locked held(mu_);
      open = h_ != 0;
    }
    if (!open) raiseClosed();
  }

  int64_t checkRows(const U32Array &inputs, const F32Array &outputs, const U32Array &flags) const {
    if (inputs.ndim() != 2 || outputs.ndim() != 2 || flags.ndim() != 1)
      throw py::value_error("inputs and outputs must be 2-D, flags 1-D");
    const int64_t n = inputs.shape(0);
    if (inputs.shape(1) != nIn_ || outputs.shape(1) != nOut_)
      throw py::value_error("records of this dataset hold " + std::to_string(nIn_) + " inputs and " +
                            std::to_string(nOut_) + " outputs");
    if (outputs.shape(0) != n || flags.shape(0) != n)
      throw py::value_error("inputs, outputs and flags must have one row per record");
    return n;
  }

  // The lock is taken with the GIL released where the GIL is held (Locked):
  // a write holding it takes the GIL between chunks (ChunkProgress).
  static constexpr int32_t kClosedMeanwhile = 2;
  static constexpr int32_t kLostBefore = 3;
  static constexpr int32_t kStopped = 4;  // a signal handler or the progress callback raised
  static constexpr int32_t kGather = 1 << 20;
  std::string path_, shown_;  // the path's bytes, and as text for messages (and OSError.filename)
  bool lost_ = false;  // a gathered write failed: recounted_ is the file's header
  DIOHdr recounted_{};
  MH h_ = 0;
  DIO *dio_ = nullptr;
  int32_t nIn_ = 0, nOut_ = 0;
  pid_t pid_;
  std::mutex mu_;
};

}  // namespace

void bindRecordCopy(py::module_ &m);

void bindWriter(py::module_ &m) {
  bindHeader(m);
  bindRecordCopy(m);
  py::class_<Writer>(m, "WriterCore", "The compiled half of qorv_dtio.Writer; use qorv_dtio.create.")
      .def(py::init<const py::bytes &, std::string, int32_t, int32_t, int32_t, bool>(), py::arg("path"),
           py::arg("shown"), py::arg("n_in"), py::arg("n_out"), py::arg("tag"), py::arg("create"),
           "__init__(self, /, path, shown, n_in, n_out, tag, create)\n--\n\nA writer of the dataset at path "
           "(bytes; shown in messages), created anew or continued.")
      .def("write", &Writer::write, py::arg("start"), py::arg("inputs").noconvert(),
           py::arg("outputs").noconvert(), py::arg("flags").noconvert(), py::arg("progress") = py::none(),
           "write(self, /, start, inputs, outputs, flags, progress=None)\n--\n\nWrite the records (exact types; "
           "start < 0 appends); progress(done, total) is called between chunks.")
      .def("set_flags", &Writer::setFlags, py::arg("ids").noconvert(), py::arg("flags").noconvert(),
           "set_flags(self, /, ids, flags)\n--\n\nRewrite the flag words of records ids.")
      .def("close", &Writer::close, "close(self, /)\n--\n\nWrite the header and close.")
      .def_property_readonly("header", &Writer::header)
      .def("__len__", &Writer::size, "__len__(self, /)\n--\n\nThe records.")
      .def_property_readonly("closed", &Writer::closed)
      .def_property_readonly("n_in", &Writer::nIn)
      .def_property_readonly("n_out", &Writer::nOut);
}

}  // namespace qorv_py
