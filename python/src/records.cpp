// Copying every record of a dataset file into arrays (qorv_dtio.to_numpy),
// with record reads by position: no set-up, so no statistics are computed and
// datasets that cannot be set up (outputs but no training record) still read.
#include "common.h"
#include "file_open.h"
#include "header.h"
#include "progress.h"

#include "dtio/dtio.h"
#include "host/qorv_parm.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qorv_py {

namespace {

class OpenReader {
 public:
  explicit OpenReader(const std::string &path) {
    py::gil_scoped_release released;
    h_ = openForReading(path, &why);
    if (h_ != 0) dio_ = static_cast<DIO *>(vpMH2Memt(nullptr, h_));
  }
  OpenFailure why;
  ~OpenReader() {
    if (h_ != 0) eDIOClose(h_);
  }
  OpenReader(const OpenReader &) = delete;
  OpenReader &operator=(const OpenReader &) = delete;
  MH handle() const { return h_; }
  const DIO *dio() const { return dio_; }

 private:
  MH h_ = 0;
  DIO *dio_ = nullptr;
};

py::tuple readRecords(const py::bytes &path, const std::string &shown, py::object progress) {
  std::string p = path;
  if (p.find('\0') != std::string::npos) throw py::value_error("the path holds a NUL character");
  OpenReader reader(p);
  if (reader.handle() == 0) raiseOpenFailure(p, shown, reader.why);
  if (reader.dio() == nullptr) raiseCode(DIO_ERR_HANDLE, "opening " + shown);
  const DIOHdr hdr = reader.dio()->hdr;
  const std::string problem = headerProblem(hdr);
  if (!problem.empty()) raiseCode(DIO_ERR_READ, "reading " + shown + ": " + problem);

  const py::ssize_t n = hdr.nRecs, nIn = hdr.nIn, nOut = hdr.nOut;
  py::array_t<uint32_t> flags({n});
  py::array_t<uint32_t> inputs({n, nIn});
  py::array_t<float> outputs({n, nOut});
  uint32_t *fl = flags.mutable_data();
  uint32_t *in = inputs.mutable_data();
  float *out = outputs.mutable_data();
  int32_t status = 0;
  bool stopped = false;
  py::ssize_t failedAt = 0;
  ChunkProgress chunks(std::move(progress), 4 * static_cast<int64_t>(hdr.recWords));
  {
    py::gil_scoped_release release;
    std::vector<uint32_t> buf(static_cast<size_t>(hdr.recWords));
    for (py::ssize_t i = 0; i < n; ++i) {
      status = eDIOReadRec(reader.handle(), buf.data(), static_cast<int32_t>(i));
      if (status != 0) {
        failedAt = i;
        break;
      }
      fl[i] = buf[0];
      if (nIn > 0) std::memcpy(in + i * nIn, &buf[1], sizeof(uint32_t) * static_cast<size_t>(nIn));
      if (nOut > 0) std::memcpy(out + i * nOut, &buf[1 + nIn], sizeof(float) * static_cast<size_t>(nOut));
      if (!chunks.after(i + 1, n)) {
        stopped = true;
        break;
      }
    }
  }
  if (stopped) throw py::error_already_set();
  if (status != 0) raiseReadFailure(status, "reading record " + std::to_string(failedAt) + " of " + shown, p, hdr);
  return py::make_tuple(makeHeader(hdr), flags, inputs, outputs);
}

}  // namespace

void bindRecordCopy(py::module_ &m) {
  m.def("read_records", &readRecords, py::arg("path"), py::arg("shown"), py::arg("progress") = py::none(),
        "read_records(path, shown, progress=None)\n--\n\n(header, flags uint32[N], input words uint32[N, n_in], "
        "outputs float32[N, n_out]) of every record; progress(done, total) is called between chunks.");
}

}  // namespace qorv_py
